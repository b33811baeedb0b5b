// File-system helpers of the game copy: lexical path rules, link resolution, a walk that never
// follows symbolic links, and Unicode white space as the game's scripts use it.
//
// All functions block the calling thread and share no state.
#ifndef PELLMORA_INTERNAL_CLIENT_GAMECOPY_FSUTIL_H_
#define PELLMORA_INTERNAL_CLIENT_GAMECOPY_FSUTIL_H_

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/utf8.h"
#include "internal/base/result.h"

namespace pellmora::gamecopy {

// The shortest lexically equivalent path ("/a/./b/../c" -> "/a/c", "" -> ".").
std::string CleanPath(std::string_view path);
// Joins the parts with "/" and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);
// The folder part of a path (cleaned).
std::string DirName(std::string_view path);
// The last name of a path.
std::string BaseName(std::string_view path);
// The path of target relative to base; both absolute or both relative, else a failure.
base::Result<std::string> RelPath(std::string_view base, std::string_view target);
// The path made absolute against the working folder and cleaned.
base::Result<std::string> AbsPath(std::string_view path);
// Every symbolic link of an existing path resolved (an absolute, clean result).
base::Result<std::string> ResolvePath(const std::string& path);

// True when path is base or lies inside it, compared lexically.
bool IsWithin(std::string_view path, std::string_view base);

// One entry met by Walk.
struct WalkEntry {
  std::string path;  // the root joined with the entry's relative path
  std::string rel;   // relative to the root ("." for the root)
  struct stat st;    // the entry's own status (links not followed)
  bool IsDir() const { return S_ISDIR(st.st_mode); }
  bool IsLink() const { return S_ISLNK(st.st_mode); }
};

// Returned by a Walk callback for a folder: its contents are skipped.
extern const base::Error ErrSkipDir;

// Visits root and everything below it in lexical order, each folder before its contents, never
// entering a symbolic link. The callback's failure (other than ErrSkipDir) ends the walk and is
// returned; so is the first failure to read a folder or an entry's status.
base::Error Walk(const std::string& root, const std::function<base::Error(const WalkEntry&)>& fn);

// Go-style Unicode white space (ASCII space characters, U+0085, U+00A0 and the Unicode space
// separators).
using base::IsUnicodeSpace;
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// s cut at every run of Unicode white space, the pieces joined by single spaces.
std::string NormalizeSpace(std::string_view s);

}  // namespace pellmora::gamecopy

#endif  // PELLMORA_INTERNAL_CLIENT_GAMECOPY_FSUTIL_H_
