// quenmix-host: a command-line stand-in for the host application. It loads
// the plug-in at run time, hands it the placed images and reports failures.
//
//   quenmix-host OUTPUT IMAGE X Y [IMAGE X Y ...]
//   quenmix-host OUTPUT --list FILE
#include "Quenmix.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

char const usage_text[] =
    "Usage: quenmix-host [--plugin PATH] OUTPUT IMAGE X Y [IMAGE X Y ...]\n"
    "       quenmix-host [--plugin PATH] OUTPUT --list FILE\n"
    "\n"
    "Blends already aligned images into the panorama OUTPUT, whose extension selects\n"
    "its format (.png, .jpg, .jpeg, .tif, .tiff, .pgm, .ppm). Each IMAGE is placed with\n"
    "its top-left pixel at column X and row Y of a common grid (any integers).\n"
    "\n"
    "  --list FILE    read the images from FILE, one a line: a path, then its column\n"
    "                 and its row, separated by white space (the last two fields are\n"
    "                 the numbers, so a path may contain blanks)\n"
    "  --plugin PATH  the plug-in library to load (default: libquenmix.so beside\n"
    "                 this program)\n"
    "  --help         show this text\n"
    "\n"
    "Exit status: 0 when the panorama is written, 1 when blending fails, 2 for a\n"
    "usage error.\n";

struct UsageError {
  std::string message;
};

// What a list may hold: a line room for a path as long as the system allows
// and its numbers, the whole list millions of images.
std::size_t const max_line_bytes = 2 * PATH_MAX;
std::size_t const max_list_records = 4000000;
std::size_t const max_list_bytes = std::size_t(1) << 30;

bool parse_int(std::string const& text, std::int32_t& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

// where() gives a message's prefix, the file and line or nothing. It is
// called only for a message: a line that passes costs nothing to locate.
template <class Where>
ImageDetails make_record(std::string const& path, std::string const& x, std::string const& y, Where const& where) {
  ImageDetails d{path, 0, 0};
  if (!parse_int(x, d.x) || !parse_int(y, d.y))
    throw UsageError{where() + "the column and row of " + path + " must be integers, not \"" + x + "\" and \"" +
                     y + "\""};
  return d;
}

// One line of a list: the last two blank-separated fields are the numbers,
// the rest is the path. A blank line adds nothing.
template <class Where>
void add_record(std::vector<ImageDetails>& records, std::string& line, Where const& where) {
  std::size_t const end = line.find_last_not_of(" \t\r");
  if (end == std::string::npos) return;
  line.erase(end + 1);
  std::size_t const y_start = line.find_last_of(" \t");
  std::size_t const x_end = y_start == std::string::npos ? std::string::npos : line.find_last_not_of(" \t", y_start);
  std::size_t const x_start = x_end == std::string::npos ? std::string::npos : line.find_last_of(" \t", x_end);
  std::size_t const path_end = x_start == std::string::npos ? std::string::npos : line.find_last_not_of(" \t", x_start);
  std::size_t const path_start = line.find_first_not_of(" \t");
  if (path_end == std::string::npos || path_start > path_end)
    throw UsageError{where() + "expected a path, a column and a row"};
  if (records.size() == max_list_records)
    throw UsageError{where() + "the list holds more than " + std::to_string(max_list_records) + " images"};
  records.push_back(make_record(line.substr(path_start, path_end - path_start + 1),
                                line.substr(x_start + 1, x_end - x_start), line.substr(y_start + 1), where));
}

// Reads the list as it comes, so that an endless or huge file is refused
// once it passes the bounds above, and every failure to read it, running
// out of memory included, is an error naming the line rather than the end
// of the list.
std::vector<ImageDetails> read_list(std::string const& file) {
  int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw UsageError{"cannot read the list " + file + ": " + std::strerror(errno)};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } const closer{fd};
  std::size_t number = 1;
  auto where = [&] { return file + ":" + std::to_string(number) + ": "; };
  try {
    std::vector<ImageDetails> records;
    std::string line;
    std::size_t total = 0;
    std::vector<char> chunk(std::size_t(1) << 16);
    auto too_long = [&] {
      return UsageError{where() + "the list is longer than " + std::to_string(max_list_bytes) + " bytes"};
    };
    for (;;) {
      ssize_t const got = ::read(fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw UsageError{where() + "cannot read the list: " + std::strerror(errno)};
      if (got == 0) break;
      for (char const *p = chunk.data(), *const end = p + got; p < end;) {
        // An empty line is only counted, so that a list of them costs no
        // more than its bytes.
        if (line.empty() && *p == '\n') {
          if (++total > max_list_bytes) throw too_long();
          ++number;
          ++p;
          continue;
        }
        char const* const newline = static_cast<char const*>(std::memchr(p, '\n', std::size_t(end - p)));
        std::size_t const length = std::size_t((newline ? newline : end) - p);
        // A NUL would cut the path when it is opened; the first fault in
        // the line is the one reported.
        std::size_t const room = max_line_bytes - line.size();
        if (std::memchr(p, '\0', std::min(length, room))) throw UsageError{where() + "the line holds a NUL byte"};
        if (length > room)
          throw UsageError{where() + "the line is longer than " + std::to_string(max_line_bytes) + " bytes"};
        total += length + (newline ? 1 : 0);
        if (total > max_list_bytes) throw too_long();
        line.append(p, length);
        p += length;
        if (newline) {
          add_record(records, line, where);
          line.clear();
          ++number;
          ++p;
        }
      }
    }
    add_record(records, line, where);  // a last line without a line break
    return records;
  } catch (std::bad_alloc const&) {
    // The records read so far are gone by now, which leaves room for the message.
    throw UsageError{where() + "cannot read the list: out of memory"};
  }
}

std::string beside_this_program(std::string const& name) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return name;
  std::string exe(buf, static_cast<std::size_t>(n));
  return exe.substr(0, exe.find_last_of('/') + 1) + name;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string plugin = beside_this_program("libquenmix.so");
  std::string output;
  std::vector<ImageDetails> records;
  try {
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--help" || args[i] == "-h") {
        std::cout << usage_text;
        return 0;
      }
      if (args[i] == "--plugin") {
        if (++i == args.size()) throw UsageError{"--plugin needs a path"};
        plugin = args[i];
      } else {
        rest.push_back(args[i]);
      }
    }
    if (rest.empty()) throw UsageError{"no output path"};
    output = rest[0];
    if (rest.size() >= 2 && rest[1] == "--list") {
      if (rest.size() != 3) throw UsageError{"--list takes one file"};
      records = read_list(rest[2]);
    } else {
      if (rest.size() < 4 || (rest.size() - 1) % 3 != 0) throw UsageError{"expected IMAGE X Y triples after OUTPUT"};
      auto nowhere = [] { return std::string(); };
      for (std::size_t i = 1; i < rest.size(); i += 3)
        records.push_back(make_record(rest[i], rest[i + 1], rest[i + 2], nowhere));
    }
  } catch (UsageError const& e) {
    std::cerr << "quenmix-host: " << e.message << "\n\n" << usage_text;
    return 2;
  }

  void* library = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::cerr << "quenmix-host: cannot load the plug-in: " << dlerror() << "\n";
    return 1;
  }
  auto blend = reinterpret_cast<BlendFunction>(dlsym(library, "Blend"));
  if (!blend) {
    std::cerr << "quenmix-host: the plug-in " << plugin << " has no Blend\n";
    return 1;
  }
  std::vector<char> path(output.begin(), output.end());
  path.push_back('\0');
  char* path_ptr = path.data();
  try {
    int const result = blend(&path_ptr, records);
    std::fflush(stdout);
    return result == 0 ? 0 : 1;
  } catch (std::exception const& e) {
    std::fflush(stdout);
    std::cerr << e.what() << "\n";
    return 1;
  }
}
