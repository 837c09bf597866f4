/*
 * Saves a project under a new name and opens project files. Saving writes and flushes a temporary
 * file, then publishes it under the final name, so the target name does not appear with
 * half-written content. Opening accepts regular files, reads the text up to a limit and passes it
 * to Project::parse for checking.
 */
#include "montaro/timeline/project_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "montaro/base/path.h"
#include "montaro/timeline/durable_file.h"
#include "montaro/timeline/text.h"

namespace montaro_timeline {

namespace {

constexpr const char* kBadName = "Enter a project name without path separators.";

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxProjectNameBytes) return false;
    // Names become file names; bytes that are not UTF-8 would not round-trip through the UI.
    if (!text::valid_utf8(name)) return false;
    // Equality with the trimmed form means no white space at either end.
    if (text::trim_white_space(name) != name) return false;
    if (name == "." || name == "..") return false;
    for (char c : name) {
        // The separators would change the folder, and a zero byte would end the path early in a C
        // string call.
        if (c == '/' || c == ':' || c == '\\' || c == '\0') return false;
    }
    return true;
}

}  // namespace

montaro::Result<std::string> save(const std::string& folder, std::string_view name,
                                  const Project& project) {
    if (!valid_name(name)) return montaro::fail(kBadName);
    const std::string target =
        montaro::join_path(folder, std::string(name) + std::string(kProjectFileSuffix));

    durable::PendingTemp temp;
    // Creating the temporary file beside the target keeps publishing within one folder.
    if (folder.empty() || durable::create_temp(folder, ".tmp", "", temp.file) != 0) {
        return montaro::fail("Could not create the project file.");
    }
    MONTARO_TRY_ASSIGN(const std::string text, project.encode());
    if (durable::write_all(temp.file.fd.get(), text.data(), text.size()) != 0) {
        return montaro::fail("Could not write the project file.");
    }
    // The contents must reach storage before the name is published; otherwise a power cut could
    // leave the final name on incomplete data.
    if (durable::full_flush(temp.file.fd.get()) != 0) {
        return montaro::fail("Could not sync the project file.");
    }
    // The publishing step itself reports an existing target, so a file created by another program
    // in the meantime is also noticed.
    if (const int err = durable::publish_exclusive(temp.file.path, target); err != 0) {
        if (err == EEXIST)
            return montaro::fail("A project with this name exists. Choose another name.");
        return montaro::fail("Could not save the project file.");
    }
    temp.published = true;
    temp.file.fd.reset();
    // Make the new name itself durable: a save that reported success must survive a power
    // cut. The file is already published, so a failed folder flush is not reported.
    (void)durable::flush_folder(folder);
    return target;
}

montaro::Result<Project> open(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted. Checking the type
    // before opening matters because opening a FIFO can block.
    if (::stat(path.c_str(), &st) != 0) return montaro::fail("Could not open the project file.");
    if (!S_ISREG(st.st_mode)) return montaro::fail("Select a regular project file.");
    montaro::Fd fd;
    if (durable::open_read(path, fd) != 0) return montaro::fail("Could not open the project file.");
    std::string text;
    const int err = durable::read_up_to(fd.get(), kProjectFileReadLimit, text);
    fd.reset();
    if (err != 0 || !text::valid_utf8(text))
        return montaro::fail("Could not read the project file.");
    return Project::parse(text);
}

}  // namespace montaro_timeline
