#if defined(__linux__)
// Kept apart from window.cc: the X headers define macros (None, Status, Bool) that clash with
// the rest of the window code.
#include <X11/Xlib.h>

namespace pellmora::gfx::internal {
namespace {

// Xlib's default handler ends the process on any protocol error. The errors a running window
// meets are about other clients' resources: a clipboard requestor that closed before our answer
// reached it. They cost that one answer, never the window.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

void KeepWindowOnXErrors() { XSetErrorHandler(&IgnoreXError); }

}  // namespace pellmora::gfx::internal
#endif
