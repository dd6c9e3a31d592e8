// The status file the WhatsApp QR login bridge keeps up to date: its state word, whether the
// account is linked, a readable message and the QR code to scan while there is one.
#pragma once

#include <optional>
#include <string>

#include "utils/record.h"

namespace nuvra::domain::channel_runtime {

struct WhatsappQrStatusFile {
  std::string status;  // "starting" while the bridge prepares a code
  bool connected = false;
  std::string message;
  std::optional<std::string> qr_data_url;
  friend bool operator==(const WhatsappQrStatusFile&, const WhatsappQrStatusFile&) = default;
};
NUVRA_RECORD(WhatsappQrStatusFile, "WhatsappQrStatusFile", field("status", &T::status),
             field("connected", &T::connected), field("message", &T::message),
             field("qrDataUrl", &T::qr_data_url), optional_tail())

}  // namespace nuvra::domain::channel_runtime
