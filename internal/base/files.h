// File helpers: bounded reads, atomic replacement, exclusive creation, folder creation, and the
// error kind for operating-system failures on a path.
//
// All functions block the calling thread (keep them off I/O threads for large files) and are
// thread-safe as far as the file system is.
#ifndef PELLMORA_INTERNAL_BASE_FILES_H_
#define PELLMORA_INTERNAL_BASE_FILES_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::base {

// An operating-system failure of one operation on one path. Text: "<op> <path>: <reason>", with
// the reason in lower case as in "open /x/y: no such file or directory".
class PathError : public ErrorDetail {
 public:
  // reason, when not empty, replaces the errno text (for failures the system has no errno for).
  PathError(std::string op, std::string path, int err_no, std::string reason = {})
      : op_(std::move(op)), path_(std::move(path)), err_no_(err_no), reason_(std::move(reason)) {}
  std::string Message() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int err_no() const { return err_no_; }

 private:
  std::string op_;
  std::string path_;
  int err_no_;
  std::string reason_;
};

// The reason text of an errno value, lower-cased at its start ("permission denied").
std::string ErrnoText(int err_no);
// A PathError value.
Error PathErrorOf(std::string_view op, std::string_view path, int err_no);
// True when err holds a PathError for a missing file or folder (ENOENT).
bool IsNotExist(const Error& err);
// True when err holds a PathError for something already at the path (EEXIST).
bool IsExist(const Error& err);

// The bound of a PEM file read at start: a certificate chain or a private key.
inline constexpr size_t kMaxPemFileBytes = size_t{1} << 20;

// Reads the file at path, at most max_bytes of it: a longer file yields its first max_bytes bytes
// and no failure (callers that parse the bytes then see them cut short). The open never blocks
// (a FIFO without a writer, a device) and anything but a regular file (after symbolic links) is
// refused: "read <path>: not a regular file", or "read <path>: is a directory". Fails with a
// PathError.
Result<std::string> ReadFileUpTo(const std::string& path, size_t max_bytes);

// ReadFileUpTo for files that must be read whole: one longer than max_bytes fails with a
// PathError "read <path>: larger than the <limit> limit" (errno EFBIG), having read at most one
// byte past the limit.
Result<std::string> ReadFileLimited(const std::string& path, size_t max_bytes);

struct AtomicWriteOptions {
  // Flush the file's data (and the folder entry) to disk before and after the rename.
  bool sync = true;
  // The temporary file's name is this prefix, a random part and ".tmp"; empty: "." and the
  // file's name, ".tmp-" and a random part.
  std::string_view temp_prefix;
};

// Replaces (or creates) the file at path with data so that readers see either the old content or
// the new, never a mix: a temporary file in the same folder is written, given exactly the
// permission bits mode, flushed when asked, and renamed over path. When path is a symbolic link
// (or a chain of them), the file it leads to is replaced instead, from a temporary file in that
// file's folder, and the link stays. On failure the temporary file is removed and path is
// untouched; failures name path.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      AtomicWriteOptions options = {});

// Creates the file at path with data, never replacing anything: fails with a PathError of op
// "open" and EEXIST when anything exists at path. The permission bits are mode filtered by the
// process's file-creation mask. The content is written to a temporary file in the same folder,
// flushed, and linked to path, so a failed write leaves no partial file behind.
Error WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// Creates the folder path with every missing parent, each new one with the permission bits mode
// (filtered by the file-creation mask). An existing folder is accepted; an existing file is not.
Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace pellmora::base

#endif  // PELLMORA_INTERNAL_BASE_FILES_H_
