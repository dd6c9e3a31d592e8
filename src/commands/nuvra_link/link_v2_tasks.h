// The link v2 server's long-lived tasks beside the accept loop: phone pushes and the cloud
// relay. Include only from the server's .cc files: it pulls in Asio and Beast.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace nuvra::commands::nuvra_link {

class LinkV2Server;

// Whether a live session of any phone watches the conversation.
bool link_thread_watched(LinkV2Server& server, const std::string& thread_id);
// Until the relay is woken (a stored wake-up counts) or `most` has passed.
boost::asio::awaitable<void> wait_link_relay_wake(std::shared_ptr<LinkV2Server> server,
                                                  std::chrono::steady_clock::duration most);
// Whether an invite is open now.
bool link_invite_open(LinkV2Server& server);
std::string link_desktop_id(LinkV2Server& server);

using LinkPlainSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using LinkTlsSocket =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
// The handshake, admission and session of one phone on an open WebSocket; "" for an orderly
// end, else why it ended.
boost::asio::awaitable<std::string> admit_link_v2_connection(LinkPlainSocket ws,
                                                            std::shared_ptr<LinkV2Server> server);
boost::asio::awaitable<std::string> admit_link_v2_connection(LinkTlsSocket ws,
                                                            std::shared_ptr<LinkV2Server> server);

// Every 4 s: what the phone should hear of goes to the cloud's push endpoint.
boost::asio::awaitable<void> push_link_v2_notification(std::shared_ptr<LinkV2Server> server);
// Holds the relay's control socket while it is wanted and dials every phone it announces.
boost::asio::awaitable<void> run_link_relay(std::shared_ptr<LinkV2Server> server);

}  // namespace nuvra::commands::nuvra_link
