// Saving the settings file. The text goes to a new owner-only file beside the one it replaces
// and takes that one's place by a rename, so that a crash or a full disk part-way through leaves
// the old file whole; whatever stands at the path is never opened, so a FIFO there cannot block.
#include "settings/settings.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace ladderscope::settings {
namespace {

namespace fs = std::filesystem;

// As many links as Linux follows in one path name.
constexpr int kMaxLinks = 40;

std::error_code last_error() {
    return {errno, std::generic_category()};
}

class SaveErrorCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "settings"; }
    std::string message(int) const override { return "the settings path is not a regular file"; }
};

std::error_code not_a_regular_file() {
    static const SaveErrorCategory category;
    return {1, category};
}

// The file a save replaces: the path itself, or where its chain of links ends, so that the links
// stay links. It need not exist yet; anything but a regular file is refused.
std::error_code find_target(fs::path path, fs::path& target) {
    for (int links = 0;; ++links) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(path, ec);
        if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::regular) {
            target = std::move(path);
            return {};
        }
        if (ec) return ec;
        if (status.type() != fs::file_type::symlink) return not_a_regular_file();
        if (links == kMaxLinks)
            return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        const fs::path next = fs::read_symlink(path, ec);
        if (ec) return ec;
        // A relative link is read from its own folder; an absolute one replaces the whole path.
        path = path.parent_path() / next;
    }
}

// A new file in the target's folder, where the rename cannot cross file systems. It is removed
// again unless it took the target's place.
class PendingFile {
  public:
    PendingFile() = default;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!name_.empty()) ::unlink(name_.c_str());
    }

    std::error_code create_beside(const fs::path& target) {
        // Hidden, and named after the file it stands in for, should a crash leave it behind.
        std::string name =
            (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) return last_error();
        name_ = std::move(name);
        // mkostemp creates it owner-only, but less whatever the umask takes away.
        if (::fchmod(fd_, 0600) != 0) return last_error();
        return {};
    }

    std::error_code write_all(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // On the disk before the rename, so that a crash after it finds the new text and not an
    // empty file.
    std::error_code replace(const fs::path& target) {
        while (::fsync(fd_) != 0) {
            if (errno != EINTR) return last_error();
        }
        // The descriptor is gone whatever close says; an error may still mean lost data.
        if (::close(std::exchange(fd_, -1)) != 0) return last_error();
        if (::rename(name_.c_str(), target.c_str()) != 0) return last_error();
        name_.clear();
        return {};
    }

  private:
    std::string name_;
    int fd_ = -1;
};

}  // namespace

std::error_code save_settings_to(const SavedSettings& settings, const fs::path& path) {
    const auto text = settings_text(settings);
    if (!text) return std::make_error_code(std::errc::illegal_byte_sequence);

    std::error_code ec;
    if (const auto parent = path.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return ec;
    }

    fs::path target;
    if ((ec = find_target(path, target))) return ec;
    PendingFile file;
    if ((ec = file.create_beside(target))) return ec;
    if ((ec = file.write_all(*text))) return ec;
    return file.replace(target);
}

std::error_code save_settings(const SavedSettings& settings) {
    const auto path = settings_path();
    if (!path) return {};
    return save_settings_to(settings, *path);
}

}  // namespace ladderscope::settings
