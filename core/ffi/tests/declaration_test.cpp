// The interface value follows every part of the declaration of the operations: another id, name,
// kind, result, argument or record field gives another value, so an App and an engine built from
// different declarations refuse each other at load.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "montaro/engine_operations.h"

namespace montaro_ffi_test {
namespace {

using namespace montaro::wire;

// Room for each argument or field list. A longer list in the declaration would make the
// constructor copy past its row, which constant evaluation rejects, so the build stops until this
// is raised.
constexpr size_t kMaxFields = 8;

// A copy of the declaration with lists of its own, for a mutation to change. It is made, changed
// and measured within one constant evaluation, never copied.
struct Declaration {
    std::array<OperationDecl, std::size(kOperations)> operations{};
    std::array<RecordDecl, std::size(kRecords)> records{};
    std::array<std::array<FieldDecl, kMaxFields>, std::size(kOperations)> arguments{};
    std::array<std::array<FieldDecl, kMaxFields>, std::size(kRecords)> fields{};
    // How many entries of each fixed row are in use. A mutation lengthens or shortens a list by
    // changing its count, since the rows themselves cannot change size.
    std::array<size_t, std::size(kOperations)> argument_count{};
    std::array<size_t, std::size(kRecords)> field_count{};

    // Copies the lists into this object's rows, but the copied operations and records still view
    // the built-in lists until value() points them here.
    constexpr Declaration() {
        for (size_t i = 0; i < operations.size(); ++i) {
            operations[i] = kOperations[i];
            argument_count[i] = kOperations[i].arguments.size();
            std::copy(kOperations[i].arguments.begin(), kOperations[i].arguments.end(),
                      arguments[i].begin());
        }
        for (size_t i = 0; i < records.size(); ++i) {
            records[i] = kRecords[i];
            field_count[i] = kRecords[i].fields.size();
            std::copy(kRecords[i].fields.begin(), kRecords[i].fields.end(), fields[i].begin());
        }
    }

    constexpr OperationDecl& op(std::string_view name) {
        for (auto& o : operations) {
            if (o.name == name) return o;
        }
        // Every lookup runs in constant evaluation, where reaching a throw is a compile error: a
        // misspelled name fails the build, not the test.
        throw "no such operation";
    }
    // Relies on ids running from 1 in declaration order, so id 3 means row 2. Call it before a
    // mutation changes the id of the same operation, or it picks another row.
    constexpr size_t op_index(std::string_view name) {
        return static_cast<size_t>(op(name).id - 1);
    }
    // The index is not checked against argument_count, so a mutation can also fill an unused entry
    // beyond the end of the list.
    constexpr FieldDecl& argument(std::string_view op_name, size_t i) {
        return arguments[op_index(op_name)][i];
    }
    constexpr size_t record_index(std::string_view name) {
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].name == name) return i;
        }
        throw "no such record";
    }
    constexpr FieldDecl& field(std::string_view record, size_t i) {
        return fields[record_index(record)][i];
    }

    // The spans are set here, not in the constructor, because a mutation may change the counts
    // first. They point into this object, so a copy of it would still view the original's rows.
    constexpr int32_t value() {
        for (size_t i = 0; i < operations.size(); ++i) {
            operations[i].arguments = std::span<const FieldDecl>(arguments[i].data(),
                                                                 argument_count[i]);
        }
        for (size_t i = 0; i < records.size(); ++i) {
            records[i].fields = std::span<const FieldDecl>(fields[i].data(), field_count[i]);
        }
        return interface_value(records, operations);
    }
};

// Each change starts from a fresh declaration, so mutations do not add up. Only the number leaves;
// the spans into the local object end with it.
template <typename Change>
constexpr int32_t value_after(Change change) {
    Declaration d;
    change(d);
    return d.value();
}

constexpr Shape kText{Form::text};
constexpr Shape kU32{Form::u32};

struct Mutation {
    const char* what;
    int32_t value;
};

// Being constexpr, the whole table is computed by the compiler; the tests only compare the
// finished numbers.
constexpr Mutation kMutations[] = {
    {"an operation's id", value_after([](Declaration& d) { d.op("edit_timeline").id = 19; })},
    {"two operations' ids swapped", value_after([](Declaration& d) {
         // op() searches by name, so giving the first operation its new id does not disturb the
         // second lookup, even while both ids are equal.
         d.op("decode_preview").id = 3;
         d.op("delete_proxy").id = 2;
     })},
    {"an operation's name",
     value_after([](Declaration& d) { d.op("edit_timeline").name = "edit_timelines"; })},
    {"sync made async",
     value_after([](Declaration& d) { d.op("media_job_progress").kind = Kind::async; })},
    {"async made sync",
     value_after([](Declaration& d) { d.op("open_timeline").kind = Kind::sync; })},
    {"a result no longer optional",
     value_after([](Declaration& d) { d.op("existing_proxy").result.optional = false; })},
    {"a result of another record",
     value_after([](Declaration& d) { d.op("edit_timeline").result.record = "TimelineHit"; })},
    {"a result of another form",
     value_after([](Declaration& d) { d.op("media_job_progress").result = kU32; })},
    {"an argument's form",
     value_after([](Declaration& d) { d.argument("decode_preview", 1).shape = kU32; })},
    {"an argument made optional",
     value_after([](Declaration& d) { d.argument("open_timeline", 0).shape.optional = true; })},
    {"two arguments of one form swapped", value_after([](Declaration& d) {
         // With equal forms only the names change places, so a value built from the sequence of
         // forms alone would miss this.
         std::swap(d.argument("delete_proxy", 0), d.argument("delete_proxy", 1));
     })},
    {"an argument's name",
     value_after([](Declaration& d) { d.argument("save_timeline", 2).name = "title"; })},
    {"an argument more", value_after([](Declaration& d) {
         // Entry 1 lies past a one-argument list; it counts only once argument_count becomes 2.
         d.argument("inspect_video", 1) = FieldDecl{"path", kText};
         d.argument_count[d.op_index("inspect_video")] = 2;
     })},
    {"an argument less",
     value_after([](Declaration& d) { d.argument_count[d.op_index("render_timeline")] = 3; })},
    {"a record field's form",
     value_after([](Declaration& d) { d.field("VideoMetadata", 0).shape = Shape{Form::u64}; })},
    {"two record fields of one form swapped", value_after([](Declaration& d) {
         std::swap(d.field("ExportReceipt", 0), d.field("ExportReceipt", 2));
     })},
    {"two record fields of different forms swapped", value_after([](Declaration& d) {
         std::swap(d.field("TimelineView", 0), d.field("TimelineView", 1));
     })},
    {"a record field's name",
     value_after([](Declaration& d) { d.field("TimelineHit", 1).name = "source_us"; })},
    {"a record field no longer optional",
     value_after([](Declaration& d) { d.field("WorkspaceRecord", 2).shape.optional = false; })},
    {"a record field less",
     value_after([](Declaration& d) { d.field_count[d.record_index("WorkspaceRecord")] = 3; })},
    {"a record's name", value_after([](Declaration& d) {
         // The index is looked up under the old name. Results refer to records by name, so they
         // are renamed too, and the declaration stays consistent with itself.
         d.records[d.record_index("TimelineHit")].name = "TimelinePoint";
         for (auto& o : d.operations) {
             if (o.result.record == "TimelineHit") o.result.record = "TimelinePoint";
         }
     })},
};

// The control for the test below: if copying alone altered the value, every mutation would seem to
// be noticed whatever it changed.
TEST(Declaration, ACopyOfTheDeclarationHasTheBuiltInValue) {
    constexpr int32_t copied = value_after([](Declaration&) {});
    EXPECT_EQ(copied, kInterfaceValue);
}

TEST(Declaration, EveryChangeChangesTheInterfaceValue) {
    for (const Mutation& m : kMutations) {
        EXPECT_NE(m.value, kInterfaceValue) << m.what;
    }
    // Mutations must also differ from one another. Starting j at i + 1 takes each pair once: three
    // entries would give (0,1), (0,2) and (1,2). A new entry that repeats another's value fails
    // here, with both descriptions printed.
    for (size_t i = 0; i < std::size(kMutations); ++i) {
        for (size_t j = i + 1; j < std::size(kMutations); ++j) {
            EXPECT_NE(kMutations[i].value, kMutations[j].value)
                << kMutations[i].what << " / " << kMutations[j].what;
        }
    }
}

}  // namespace
}  // namespace montaro_ffi_test
