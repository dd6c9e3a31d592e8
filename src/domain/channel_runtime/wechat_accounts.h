// The WeChat channel's bot accounts: the index, one record and one allow-from list per account
// under state/channel-runtime/wechat, and the bot token, which lives in the credential store
// (one entry per account) and never in a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::channel_runtime {

// A name as a file name stem: anything but ASCII letters, digits, ".", "-" and "_" becomes
// "-", "-" is stripped from both ends, at most 96 characters, "item" when empty.
std::string safe_file_stem(std::string_view name);

// The account id of an iLink bot id: trimmed, lower-cased, at most 64 bytes of ASCII letters,
// digits, "-" and "_" (runs of anything else become one "-"); "default" when nothing is left.
std::string normalize_wechat_account_id(std::string_view bot_id);

std::filesystem::path wechat_channel_dir();
std::filesystem::path wechat_accounts_dir();

// Stores the token in the account's credential entry, then replaces the record file.
Status write_wechat_account_record(std::string_view account_id, std::string_view bot_token,
                                   const std::optional<std::string>& base_url,
                                   const std::optional<std::string>& user_id);
// Appends the id to "accounts.json" unless it is there; a damaged index counts as empty.
Status register_wechat_account(std::string_view account_id);
// Appends the user (untrimmed) unless it is there; a blank user changes nothing.
Status add_wechat_allow_from(std::string_view account_id, std::string_view user_id);

// The parsed record, none when missing or not JSON (a half-written file reads as missing).
std::optional<boost::json::value> read_wechat_account_record(std::string_view account_id);
// The ids of "accounts.json" in order, none when it is missing or not an array of texts.
std::optional<std::vector<std::string>> read_wechat_account_index();
// The account's bot token, trimmed and non-blank: the credential entry, else the "token" of a
// record written before tokens moved into the credential store.
std::optional<std::string> wechat_bot_token(std::string_view account_id,
                                            const std::optional<boost::json::value>& record);

// Where the token of an account is kept ("<account>.<service>" entries of this service).
inline constexpr std::string_view kWechatCredentialService = "nuvra.channel-runtime.wechat";

// A whole file parsed as JSON; none when missing, unreadable or not JSON.
std::optional<boost::json::value> read_json_file_value(const std::filesystem::path& path);

// Every account file goes through here: a temporary file, a flush and a rename, the folders
// created first, so a crash never leaves a half-written index that the next sign-in replaces.
Status write_wechat_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nuvra::domain::channel_runtime
