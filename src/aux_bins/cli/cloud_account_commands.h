// `nuvra login`, `whoami` and `logout`: the browser sign-in of this computer to the product
// cloud by device authorization with a PKCE proof, the signed-in account, and signing out with
// the device's revocation. The account is the desktop's too.
#pragma once

#include "aux_bins/cli/output.h"

namespace CLI {
class App;
}

namespace nuvra::commands::cloud_account {
struct CloudAccountSummary;
}

namespace nuvra::aux_bins::cli {

struct LoginArgs {
  bool no_browser = false;
};

void add_cloud_account_commands(CLI::App& root, LoginArgs& login);

int render_cloud_account(const OutputContext& ctx,
                         const commands::cloud_account::CloudAccountSummary& summary);
// `no_input_option`: the global "--no-input" itself (a redirected standard input still signs in).
int run_cloud_login(const OutputContext& ctx, bool no_browser, bool no_input_option);
int run_cloud_whoami(const OutputContext& ctx);
int run_cloud_logout(const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
