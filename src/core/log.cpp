#include "core/log.h"

#include "core/paths.h"
#include "core/time.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace velmaro {

namespace {

// One write() on an O_APPEND descriptor: the kernel places the whole buffer
// at the end of the file in one step, so lines of concurrent threads (and of
// the batch jobs running in other processes) never mix. A second write for a
// short remainder could interleave with another writer, so none is attempted.
void append_line(const std::string& line) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir(), ec);
    const std::string path = log_path().string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

// Through stdio rather than the raw descriptor so that the line keeps its
// place among other output of the process; fwrite locks the stream, so the
// line is never split by another thread's output.
void print_line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

void safe_log(std::string_view message) noexcept {
    try {
        std::string line = utc_iso();
        line += ' ';
        line += message;
        line += '\n';
        append_line(line);
    } catch (...) {
    }
    try {
        std::string text(message);
        text += '\n';
        print_line(text);
    } catch (...) {
    }
}

} // namespace velmaro
