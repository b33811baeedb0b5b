// The client's version, sent with device logins and shown by the front ends.
#ifndef PELLMORA_INTERNAL_CLIENT_APP_VERSION_H_
#define PELLMORA_INTERNAL_CLIENT_APP_VERSION_H_

#include <string_view>

namespace pellmora::app {

inline constexpr std::string_view kClientVersion = "0.8.1";

}  // namespace pellmora::app

#endif  // PELLMORA_INTERNAL_CLIENT_APP_VERSION_H_
