/*
 * Splits the status pipe's bytes into lines and decodes one per call, reading more only when no
 * full line is buffered; bytes after the newline stay in buf_ for the next call.
 */
#include "internal/client/launcher/status_reader.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/json.h"

namespace pellmora::launcher {

namespace {
constexpr size_t kMaxLine = 64 * 1024;
}  // namespace

base::Result<GuardianStatus> StatusReader::Next(Deadline deadline) {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      GuardianStatus status;
      if (base::Error e = base::DecodeJson(line, &status)) return e;
      return status;
    }
    if (buf_.size() > kMaxLine) return base::NewError("guardian status record too long");
    char chunk[4096];
    ssize_t n = ::read(fd_.get(), chunk, sizeof(chunk));
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return base::NewError("EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Errorf("read status: %d", errno);
    // The descriptor is non-blocking, so an empty pipe lands here; a partial line stays in buf_
    // across a time-out.
    if (!WaitReadable(fd_.get(), deadline)) return base::ErrDeadlineExceeded;
  }
}

}  // namespace pellmora::launcher
