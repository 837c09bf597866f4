#pragma once

#include <array>
#include <cstddef>

namespace montaro {

// The English sentence shown when the media engine library cannot be loaded.
inline constexpr const char* kEngineLoadFailure = "Could not load the Montaro media engine.";

struct StringsEntry {
    const char* key;
    const char* text;
};

inline constexpr std::size_t kEnglishToVietnameseCount = 331;
inline constexpr std::size_t kVietnameseToEnglishCount = 49;

// Used while the App speaks Vietnamese: English keys (the engine's messages among them).
extern const std::array<StringsEntry, kEnglishToVietnameseCount> kEnglishToVietnamese;
// Used while the App speaks English: the Vietnamese keys of the projects panel, settings and
// drafts.
extern const std::array<StringsEntry, kVietnameseToEnglishCount> kVietnameseToEnglish;

// Qt's own texts that the app's windows can show (the menus of text fields and scroll bars, the
// file panels and their message boxes), in Vietnamese: Debian's Qt has no Vietnamese of its own.
// `context` and `source` are Qt's, exactly as Qt asks for them; ToolkitStrings answers them.
struct ToolkitEntry {
    const char* context;
    const char* source;
    const char* text;
};

inline constexpr std::size_t kToolkitVietnameseCount = 94;

extern const std::array<ToolkitEntry, kToolkitVietnameseCount> kToolkitVietnamese;

}  // namespace montaro
