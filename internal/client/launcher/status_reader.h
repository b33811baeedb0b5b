// Reads the guardian's status records: one compact JSON object per line.
#ifndef PELLMORA_INTERNAL_CLIENT_LAUNCHER_STATUS_READER_H_
#define PELLMORA_INTERNAL_CLIENT_LAUNCHER_STATUS_READER_H_

#include <string>

#include "internal/base/result.h"
#include "internal/client/launcher/process.h"
#include "internal/client/launcher/tree.h"

namespace pellmora::launcher {

// Owns the read end of the status pipe. Not thread-safe: one reader at a time.
class StatusReader {
 public:
  explicit StatusReader(UniqueFd fd) : fd_(std::move(fd)) {}

  // The next record; fails at end of file, on a read error, past the deadline, on a line longer
  // than 64 KiB or on a line that is not a status record. Unknown keys are ignored.
  base::Result<GuardianStatus> Next(Deadline deadline);

 private:
  UniqueFd fd_;
  std::string buf_;
};

}  // namespace pellmora::launcher

#endif  // PELLMORA_INTERNAL_CLIENT_LAUNCHER_STATUS_READER_H_
