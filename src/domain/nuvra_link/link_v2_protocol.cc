// Link v2 encodings: the identifiers' digest, frames written by hand in their key order and
// read through the record codec (duplicate keys refused, unknown ones ignored).
#include "domain/nuvra_link/link_v2_protocol.h"

#include <openssl/crypto.h>

#include <cstring>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "utils/aead.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_link {

namespace {

// Converts link v2 messages between C++ values and the bytes exchanged with a phone. A connection
// starts with noise_ik_responder_handshake, whose returned state write_handshake_reply needs to
// produce the reply and the transport. After that, read_link_frame decrypts and then decodes, and
// write_link_frame encodes and then encrypts. Decoding reads this tag alone first, so the frame's
// type is known before its other fields are judged. Ids and fingerprints are cut from one digest
// of the public key.
struct FrameTag {
  std::string t;
};
NUVRA_RECORD(FrameTag, "Frame", field("t", &T::t));

// The keys of the "req", "res" and "evt" frames together. All but "t" are optional here, because
// which of them are required depends on the type; decode_frame checks that.
struct FrameWire {
  std::string t;
  std::optional<std::uint64_t> id;
  std::optional<std::string> m;
  std::optional<boost::json::value> p;
  std::optional<boost::json::value> ok;
  std::optional<FrameError> err;
  std::optional<std::uint64_t> seq;
  std::optional<std::string> e;
};
NUVRA_RECORD(FrameWire, "Frame", field("t", &T::t), field("id", &T::id), field("m", &T::m),
             field("p", &T::p), field("ok", &T::ok), field("err", &T::err), field("seq", &T::seq),
             field("e", &T::e));

// The prefix tells a caller which layer refused the message: its JSON here, its encryption below.
Error json_error(const Error& e) { return Error(fmt::format("json: {}", e.text())); }
Error noise_error(const Error& e) { return Error(fmt::format("noise: {}", e.text())); }

// The 15-byte label goes before the 32 key bytes, so this digest differs from a plain hash of the
// key. Changing the label changes every id and fingerprint.
Sha256Digest id_digest(const X25519Key& key) {
  std::string input = "nuvra-link/2/id";
  input.append(reinterpret_cast<const char*>(key.data()), key.size());
  return sha256_digest(input);
}

}  // namespace

Result<StaticKeyPair> static_keypair_from_private(std::string_view private_bytes) {
  // Must precede the copy, which reads 32 bytes whatever the view holds.
  if (private_bytes.size() != 32) return fail("invalid key");
  StaticKeyPair pair;
  std::memcpy(pair.private_key.data(), private_bytes.data(), 32);
  // The public half is always computed from the private one, so the two cannot disagree.
  auto pub = x25519_public_key(pair.private_key);
  if (!pub) return fail("invalid key");
  pair.public_key = *pub;
  return pair;
}

Result<StaticKeyPair> generate_static_keypair() {
  auto bytes = secure_random_bytes(32);
  if (!bytes) return fail("random source failed");
  auto pair = static_keypair_from_private(*bytes);
  // The buffer is a second copy of the private key and is wiped once the pair has been built,
  // whether or not that succeeded.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return pair;
}

// Ten digest bytes are 80 bits, exactly 16 base32 characters with none left over. One key gives
// the same 16 characters for both kinds; only the prefix differs.
std::string link_id_for_key(LinkIdKind kind, const X25519Key& public_key) {
  const Sha256Digest d = id_digest(public_key);
  std::string id = ascii_lowercase(
      base32_encode_unpadded(std::string_view(reinterpret_cast<const char*>(d.data()), 10)));
  return (kind == LinkIdKind::kPhone ? "ph_" : "dk_") + id;
}

std::string link_key_fingerprint(const X25519Key& public_key) {
  const Sha256Digest d = id_digest(public_key);
  // Six bytes give 12 hex digits, shown as three groups of four.
  const std::string hex = hex_encode(std::span<const std::uint8_t>(d.data(), 6));
  return fmt::format("{}-{}-{}", hex.substr(0, 4), hex.substr(4, 4), hex.substr(8, 4));
}

std::string key_text(const X25519Key& key) {
  return base64url_encode_unpadded(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::string_view outcome_text(HandshakeOutcome outcome) {
  switch (outcome) {
    case HandshakeOutcome::kOk:
      return "ok";
    case HandshakeOutcome::kPaired:
      return "paired";
    case HandshakeOutcome::kUnknownDevice:
      return "unknown_device";
    case HandshakeOutcome::kPairingCodeInvalid:
      return "pairing_code_invalid";
    case HandshakeOutcome::kProtocolUnsupported:
      return "protocol_unsupported";
  }
  // Reached only by a value outside the enumerators; the answer is then a refusal.
  return "unknown_device";
}

Frame Frame::request(std::uint64_t id, std::string method, boost::json::value params) {
  Frame f;
  f.kind = FrameKind::kReq;
  f.id = id;
  f.name = std::move(method);
  f.params = std::move(params);
  return f;
}
Frame Frame::result(std::uint64_t id, boost::json::value ok) {
  Frame f;
  f.kind = FrameKind::kRes;
  f.id = id;
  // A null result still fills the optional, so it is written as "ok":null. Reading that text back
  // gives an empty optional.
  f.ok = std::move(ok);
  return f;
}
Frame Frame::error(std::uint64_t id, std::string code, std::string message) {
  Frame f;
  f.kind = FrameKind::kRes;
  f.id = id;
  f.err = FrameError{std::move(code), std::move(message)};
  return f;
}
Frame Frame::event(std::uint64_t seq, std::string name, boost::json::value params) {
  Frame f;
  f.kind = FrameKind::kEvt;
  f.seq = seq;
  f.name = std::move(name);
  f.params = std::move(params);
  return f;
}
// A default Frame already has the kind kPing.
Frame Frame::ping() { return Frame{}; }
Frame Frame::pong() {
  Frame f;
  f.kind = FrameKind::kPong;
  return f;
}

namespace {
// Values are written with their keys in the order they were built (or read).
void append_value(std::string& out, const boost::json::value& v) {
  json::Writer w(out, json::Style::kCompact);
  record::write_in_built_order(w, v);
}
}  // namespace

// The envelope is assembled by hand to fix its key order, while names go through append_string for
// escaping. The size is known only once the text is complete, so the limit is checked last.
Result<std::string> encode_frame(const Frame& frame) {
  std::string out;
  switch (frame.kind) {
    case FrameKind::kReq:
      out = fmt::format(R"({{"t":"req","id":{},"m":)", frame.id);
      json::append_string(out, frame.name);
      out += ",\"p\":";
      append_value(out, frame.params);
      out += '}';
      break;
    case FrameKind::kRes:
      out = fmt::format(R"({{"t":"res","id":{})", frame.id);
      // The two fields are written independently; with neither set the frame is just
      // {"t":"res","id":4}.
      if (frame.ok) {
        out += ",\"ok\":";
        append_value(out, *frame.ok);
      }
      if (frame.err) {
        out += ",\"err\":";
        out += to_json_text(*frame.err);
      }
      out += '}';
      break;
    case FrameKind::kEvt:
      out = fmt::format(R"({{"t":"evt","seq":{},"e":)", frame.seq);
      json::append_string(out, frame.name);
      out += ",\"p\":";
      append_value(out, frame.params);
      out += '}';
      break;
    case FrameKind::kPing:
      out = R"({"t":"ping"})";
      break;
    case FrameKind::kPong:
      out = R"({"t":"pong"})";
      break;
  }
  if (out.size() > kMaxFrameJson) return fail(std::string(kFrameTooLarge));
  return out;
}

Result<Frame> decode_frame(std::string_view json) {
  // Checked before parsing, so an oversized text costs no parsing work. Exactly 60000 bytes still
  // pass.
  if (json.size() > kMaxFrameJson) return fail(std::string(kFrameTooLarge));
  auto tag = from_json_text<FrameTag>(json);
  if (!tag) return std::unexpected(json_error(tag.error()));
  Frame f;
  // Returns before the full read, so the other fields of a ping or pong are not checked:
  // {"t":"ping","id":"anything"} is a ping.
  if (tag->t == "ping") return Frame::ping();
  if (tag->t == "pong") return Frame::pong();
  if (tag->t != "req" && tag->t != "res" && tag->t != "evt") {
    return fail("json: unknown frame type {}", json::describe_string(tag->t));
  }
  auto wire = from_json_text<FrameWire>(json);
  if (!wire) return std::unexpected(json_error(wire.error()));
  auto missing = [](std::string_view key) { return fail("json: missing field `{}`", key); };
  if (tag->t == "req") {
    if (!wire->id) return missing("id");
    if (!wire->m) return missing("m");
    // A missing "p" becomes JSON null, the same as an explicit one.
    return Frame::request(*wire->id, std::move(*wire->m),
                          wire->p ? std::move(*wire->p) : boost::json::value());
  }
  // A response needs only its id. One with neither "ok" nor "err" is accepted, so callers must
  // expect both to be empty.
  if (tag->t == "res") {
    if (!wire->id) return missing("id");
    f.kind = FrameKind::kRes;
    f.id = *wire->id;
    f.ok = std::move(wire->ok);
    f.err = std::move(wire->err);
    return f;
  }
  // Only "evt" is left here, as the other types have returned.
  if (!wire->seq) return missing("seq");
  if (!wire->e) return missing("e");
  return Frame::event(*wire->seq, std::move(*wire->e),
                      wire->p ? std::move(*wire->p) : boost::json::value());
}

// Proves which key the phone holds but does not decide whether to admit it. The protocol numbers,
// pairing code and phone key are handed back for the caller to judge.
Result<ResponderHandshake> noise_ik_responder_handshake(const X25519Key& desktop_private,
                                                        std::string_view message) {
  NoiseIkResponder responder(desktop_private, kLinkV2Prologue);
  auto payload = responder.read_message_1(message);
  if (!payload) return std::unexpected(noise_error(payload.error()));
  auto hello = from_json_text<Hello>(*payload);
  if (!hello) return std::unexpected(json_error(hello.error()));
  if (!responder.remote_static()) return fail("invalid key");
  // Copied out before the responder is moved into the result, since the move takes away the state
  // that remote_static() reads.
  X25519Key phone = *responder.remote_static();
  return ResponderHandshake{std::move(responder), std::move(*hello), phone};
}

// Works once for each handshake: writing message 2 advances the responder, and a second call fails
// as out of order.
Result<std::pair<std::string, NoiseTransport>> write_handshake_reply(ResponderHandshake& state,
                                                                     const HandshakeReply& reply) {
  auto written = state.responder.write_message_2(to_json_text(reply));
  if (!written) return std::unexpected(noise_error(written.error()));
  return std::move(*written);
}

Result<Frame> read_link_frame(NoiseTransport& transport, std::string_view message) {
  if (message.size() > kNoiseMaxMessage) return fail(std::string(kFrameTooLarge));
  auto plain = transport.read_message(message);
  if (!plain) return std::unexpected(noise_error(plain.error()));
  // Decryption has already moved the receive counter, so a frame with bad JSON does not put later
  // messages out of step.
  return decode_frame(*plain);
}

Result<std::string> write_link_frame(NoiseTransport& transport, const Frame& frame) {
  // Encoding comes first, so a frame that is too large fails without using up a send nonce.
  NUVRA_TRY_LET(std::string json, encode_frame(frame));
  auto sealed = transport.write_message(json);
  if (!sealed) return std::unexpected(noise_error(sealed.error()));
  return std::move(*sealed);
}

// The key (43 characters) and the code (16 bytes, 22 characters) are base64url and need no
// escaping; the name and hosts do. Each host adds its own "h", in list order.
std::string build_link_invite_url(const LinkInvite& invite) {
  std::string url = "nuvra://link?v=2&k=" + key_text(invite.key) + "&c=" +
                    base64url_encode_unpadded(std::string_view(
                        reinterpret_cast<const char*>(invite.code.data()), invite.code.size())) +
                    "&n=" + form_encode(invite.name);
  for (const std::string& host : invite.hosts) url += "&h=" + form_encode(host);
  return url;
}

std::optional<std::string> phone_tool_capability(std::string_view tool_name) {
  // The final dot is part of the match, so plain "phone.calendar" gives no capability.
  if (tool_name.starts_with("phone.calendar.")) return "calendar";
  if (tool_name.starts_with("phone.reminders.")) return "reminders";
  return std::nullopt;
}

}  // namespace nuvra::domain::nuvra_link
