// A POSIX file descriptor with one owner, closed when that owner goes.
#ifndef IK_CORE_FILE_DESCRIPTOR_H
#define IK_CORE_FILE_DESCRIPTOR_H

#include <cerrno>
#include <unistd.h>

namespace ik {

class FileDescriptor {
public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(FileDescriptor const&) = delete;
  FileDescriptor& operator=(FileDescriptor const&) = delete;

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }

  // Hands the descriptor to a new owner.
  int release() {
    int const fd = m_fd;
    m_fd = -1;
    return fd;
  }

  // Closes the descriptor held, if any, keeping errno: a failed call's
  // reason must survive the clean-up on its way to a message.
  void reset(int fd = -1) {
    if (m_fd >= 0) {
      int const error = errno;
      ::close(m_fd);
      errno = error;
    }
    m_fd = fd;
  }

private:
  int m_fd = -1;
};

}  // namespace ik

#endif
