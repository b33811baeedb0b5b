// Copying the installed game into a staging folder without ever sharing a writable path with it.
#ifndef PELLMORA_INTERNAL_CLIENT_GAMECOPY_COPY_H_
#define PELLMORA_INTERNAL_CLIENT_GAMECOPY_COPY_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pellmora::gamecopy {

// Receives one user-facing progress text, on the caller's thread.
using ProgressFunc = std::function<void(const std::string&)>;

// One copy run. Not thread-safe; runs on the caller's thread.
class Copier {
 public:
  Copier(base::Context ctx, ProgressFunc progress, std::set<std::string> leave_out)
      : ctx_(std::move(ctx)), progress_(std::move(progress)), leave_out_(std::move(leave_out)) {}

  // Copies everything under root (resolved, absolute) into staging (which exists): folders are
  // created 0700, links re-created relative inside the copy (a link that leaves root fails),
  // regular files copied with their permission bits OR 0600; anything else fails. Returns the
  // first failure; a context that ends gives its own error.
  base::Error CopyTree(const std::string& root, const std::string& staging);

  // Copies one regular file to a new target (created exclusively), then checks that the source
  // kept its size and modification time.
  base::Error CopyFile(const std::string& source, const std::string& target);

  // Regular files copied so far.
  int copied() const { return copied_; }

  // Called before each piece of a file's content is copied, with the source path. Lets tests
  // change a file in the middle of its copy.
  std::function<void(const std::string&)> before_chunk;

 private:
  base::Error CopyContent(int in, int out, const std::string& source, const std::string& target,
                          uint64_t size);

  base::Context ctx_;
  ProgressFunc progress_;
  std::set<std::string> leave_out_;
  int copied_ = 0;
};

}  // namespace pellmora::gamecopy

#endif  // PELLMORA_INTERNAL_CLIENT_GAMECOPY_COPY_H_
