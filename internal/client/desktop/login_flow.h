// The account side of the window: texts for login failures, names and the account website's
// addresses.
//
// Everything here is pure and thread-safe.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_LOGIN_FLOW_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_LOGIN_FLOW_H_

#include <string>

#include "internal/base/error.h"
#include "internal/client/app/controller.h"

namespace pellmora::desktop {

// The player's text for a failed login or logout: refusal and expiry by identity, the closing
// client, short Chinese texts of the services unchanged, else a general network hint.
std::string LoginFailure(const base::Error& err);

// The account page of the build's account website.
std::string AccountPage();
// The build's account website's host name, shown in the footer.
std::string SiteHost();

// The name shown for an account: its display name, else its public id, else "corvyn 用户".
std::string ShownName(const app::AccountInfo& a);

// The game console's command that joins the room at ip and port directly.
std::string ConnectCommand(const std::string& ip, int port);

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_LOGIN_FLOW_H_
