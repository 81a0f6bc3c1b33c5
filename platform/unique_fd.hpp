#pragma once
// A file descriptor that closes itself.

#include <unistd.h>

#include <utility>

namespace qwyn {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Close(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    explicit operator bool() const { return Valid(); }
    // Gives up ownership without closing.
    int Release() { return std::exchange(fd_, -1); }
    // Closes now; the result of close(2), so a writer can tell a failed final flush.
    int Close() {
        const int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }
    void Reset(int fd = -1) {
        Close();
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace qwyn
