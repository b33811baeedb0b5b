/*
 * Turns login errors, account records and the built-in website address into the strings the window
 * shows, and keeps no state; errors are matched by identity before their text is looked at, so a
 * wrapped known error gets its fixed sentence.
 */
#include "internal/client/desktop/login_flow.h"

#include "internal/base/utf8.h"
#include "internal/client/account/account.h"
#include "internal/client/app/controller.h"
#include "internal/client/desktop/flow_text.h"
#include "internal/shared/services/services.h"

namespace pellmora::desktop {

// Counts just U+4E00 to U+9FFF, so a text of Chinese punctuation alone is no match.
bool HasHanzi(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text, i);
    if (r.cp >= 0x4E00 && r.cp <= 0x9FFF) return true;
    i += r.len;
  }
  return false;
}

size_t CharCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); n++) i += base::DecodeRune(text, i).len;
  return n;
}

std::string LoginFailure(const base::Error& err) {
  if (base::Is(err, account::ErrAccessDenied)) return "你在网页上拒绝了授权。";
  if (base::Is(err, account::ErrCodeExpired)) return "授权码已过期，请重新登录。";
  if (base::Is(err, app::ErrClientClosed)) return "客户端正在退出。";
  std::string text = err.Message();
  // The limit is in decoded characters, not bytes: 60 Chinese characters pass although they take
  // 180 bytes in UTF-8.
  if (CharCount(text) <= 60 && HasHanzi(text)) return text;
  return "暂时无法登录，请检查网络后重试。";
}

std::string AccountPage() { return std::string(services::kAccountWebsite) + "/account"; }

std::string SiteHost() {
  std::string s(services::kAccountWebsite);
  const size_t scheme = s.find("://");
  // Without this cut the scheme's own colon would be found below and "https" returned as the host.
  if (scheme != std::string::npos) s = s.substr(scheme + 3);
  const size_t end = s.find_first_of("/:?#");
  return end == std::string::npos ? s : s.substr(0, end);
}

std::string ShownName(const app::AccountInfo& a) {
  if (!a.display_name.empty()) return a.display_name;
  if (!a.public_id.empty()) return a.public_id;
  return "corvyn 用户";
}

std::string ConnectCommand(const std::string& ip, int port) {
  return "c_connect(\"" + ip + "\", " + std::to_string(port) + ")";
}

}  // namespace pellmora::desktop
