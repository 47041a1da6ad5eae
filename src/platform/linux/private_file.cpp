// Atomic replacement of small files on Linux: O_EXCL temporary file beside the target, write,
// fsync, rename, then fsync of the folder so the new name survives a crash.
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <system_error>

namespace korvane::platform {

namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

// Creates missing ancestors before the folder itself, each with mode 0700; an empty path ends the
// recursion, and EEXIST counts as success, so a folder that appears meanwhile is no error.
Result<void> make_parents(const std::filesystem::path& dir) {
    if (dir.empty()) return ok();
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return ok();
    KORVANE_TRY(make_parents(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("The folder " + dir.string() + " could not be created: " + errno_text(errno) + ".");
    return ok();
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& file, std::string_view content, unsigned mode) {
    KORVANE_TRY(make_parents(file.parent_path()));
    std::random_device random;
    auto temp = file;
    // Two random numbers make the name; with O_EXCL on the next line an existing file of that name
    // fails the open rather than being reused.
    temp += ".tmp-" + std::to_string(random()) + std::to_string(random());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail("The file " + file.string() + " could not be written: " + errno_text(errno) + ".");
    // Closes and deletes the temporary file, so a failed write leaves the target untouched.
    auto failed = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail("The file " + file.string() + " could not be written: " + errno_text(error) + ".");
    };
    // The mode asked for, whatever the umask made of it.
    if (::fchmod(fd, mode) != 0) return failed(errno);
    const char* data = content.data();
    std::size_t left = content.size();
    // write may take fewer bytes than asked, so the loop advances by what was written and retries
    // on EINTR.
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Flushed before the rename, so the target's name never points at unwritten data.
    if (::fsync(fd) != 0) return failed(errno);
    // The descriptor is gone after close, so cleanup here only unlinks instead of calling failed.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return fail("The file " + file.string() + " could not be written: " + errno_text(error) + ".");
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return fail("The file " + file.string() + " could not be written: " + errno_text(error) + ".");
    }
    // A failed folder fsync is ignored: the rename has already replaced the file.
    int dir = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return ok();
}

// A file that is already absent counts as removed.
Result<void> remove_file(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return fail("The file " + file.string() + " could not be removed: " + errno_text(errno) + ".");
    return ok();
}

}  // namespace korvane::platform
