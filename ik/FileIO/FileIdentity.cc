/*
 * Looks paths up through stat and realpath, so a file is identified without being opened.
 */
#include <ik/FileIO/FileIdentity.h>

#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace ik {

std::optional<FileId> file_id(std::string const& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::string last_component(std::string const& path) {
  std::string::size_type const slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string resolved_path(std::string const& path) {
  std::string::size_type const slash = path.rfind('/');
  // A bare "a.png" belongs to the current directory, and "/a.png" to the root, where substr(0, 0)
  // would give an empty string.
  std::string const dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::unique_ptr<char, void (*)(void*)> const real(realpath(dir.c_str(), nullptr), std::free);
  if (!real) return path;
  std::string resolved = real.get();
  // The root already ends in its slash: "/a" stays "/a".
  if (resolved != "/") resolved += "/";
  return resolved + last_component(path);
}

}  // namespace ik
