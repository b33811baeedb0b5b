// Provisioning: the init-server and init-coordinator commands, which create a server's
// configuration folder with a self-signed certificate and fresh secrets.
#ifndef PELLMORA_CMD_PELLMORA_PROVISION_H_
#define PELLMORA_CMD_PELLMORA_PROVISION_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace pellmora::cmd {

struct PublicIPs {
  std::vector<std::string> addresses;                      // dotted IPv4, for the certificate
  std::vector<std::pair<std::string, std::string>> pairs;  // (public, bind) texts as typed
};

// Parses "public[=bind],public[=bind]". Fails with "--public-ip requires the VPS public IPv4",
// "invalid public IPv4 %q" or "invalid bind IPv4 %q".
base::Result<PublicIPs> ParsePublicIPs(std::string_view text);

// 2n lowercase hexadecimal characters of n random bytes.
base::Result<std::string> RandomHex(size_t n);

// Makes an ECDSA P-256 key and a self-signed server certificate for the addresses, valid from an
// hour ago for the given calendar years; writes the key (PKCS #8 PEM, 0600) and then the
// certificate (PEM, 0644), each created exclusively. Returns the certificate's fingerprint.
base::Result<std::string> SelfSigned(const std::string& cert_path, const std::string& key_path,
                                     const std::string& common_name,
                                     const std::vector<std::string>& addresses, int years);

// The init-server command: args are the words after the command; prints to out, flag messages to
// err. Returns the command's failure.
base::Error InitServer(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The init-coordinator command, likewise.
base::Error InitCoordinator(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err);

}  // namespace pellmora::cmd

#endif  // PELLMORA_CMD_PELLMORA_PROVISION_H_
