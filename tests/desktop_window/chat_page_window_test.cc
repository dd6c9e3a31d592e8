// The chat section of the embedded entry page in the desktop program's own window under a
// private X display, with the real `nuvra` worker in model mode against a scripted model
// server: the test types and clicks through script evaluation, watches the answer stream in
// and checks what was stored.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "desktop_shell.h"
#include "invoke/command_table.h"
#include "main/context/application_context.h"
#include "main/shell/shell.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/cache_governance.h"
#include "storage/sqlite.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/runtime.h"
#include "wiring/app_migrations.h"
#include "wiring/canonical_ledgers.h"
#include "wiring/model_route_plan.h"
#include "wiring/program_wiring.h"

namespace nuvra::desktop {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace sup = runtime::supervisor;
using namespace std::chrono_literals;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

constexpr auto kStepLimit = 30s;
constexpr std::string_view kQuestion = "Say hello";

// The web view of the visible window showing one of the application's own pages.
WebKitWebView* page_view() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    if (!GTK_IS_BIN(window) || !gtk_widget_get_visible(window)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) continue;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
    if (uri != nullptr &&
        std::string_view(uri).starts_with(std::string(context::kApplicationScheme) + "://")) {
      found = WEBKIT_WEB_VIEW(child);
    }
  }
  g_list_free(windows);
  return found;
}

using TextPromise = std::promise<std::optional<std::string>>;

// Runs `script` in the page on the main thread; its value as text, or nothing when the page or
// the script failed or the answer did not come in time.
std::optional<std::string> evaluate(shell::Shell& shell, std::string script) {
  auto done = std::make_shared<TextPromise>();
  auto answer = done->get_future();
  const bool posted = shell.run_on_main_thread([script = std::move(script), done] {
    WebKitWebView* view = page_view();
    if (view == nullptr) {
      done->set_value(std::nullopt);
      return;
    }
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<TextPromise>> held(
              static_cast<std::shared_ptr<TextPromise>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            g_clear_error(&error);
            (*held)->set_value(std::nullopt);
            return;
          }
          char* text = jsc_value_to_string(value);
          (*held)->set_value(std::string(text == nullptr ? "" : text));
          g_free(text);
          g_object_unref(value);
        },
        new std::shared_ptr<TextPromise>(done));
  });
  if (!posted || answer.wait_for(kStepLimit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// A PNG of what the window shows; its width and height, or nothing.
std::optional<std::pair<int, int>> screenshot(shell::Shell& shell, const fs::path& path) {
  using SizePromise = std::promise<std::optional<std::pair<int, int>>>;
  struct Pending {
    std::string path;
    std::shared_ptr<SizePromise> done;
  };
  auto done = std::make_shared<SizePromise>();
  auto answer = done->get_future();
  const bool posted = shell.run_on_main_thread([pending = Pending{path.string(), done}] {
    WebKitWebView* view = page_view();
    if (view == nullptr) {
      pending.done->set_value(std::nullopt);
      return;
    }
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> held(static_cast<Pending*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (surface == nullptr) {
            g_clear_error(&error);
            held->done->set_value(std::nullopt);
            return;
          }
          std::optional<std::pair<int, int>> size;
          if (cairo_surface_write_to_png(surface, held->path.c_str()) == CAIRO_STATUS_SUCCESS) {
            size = std::pair{cairo_image_surface_get_width(surface),
                             cairo_image_surface_get_height(surface)};
          }
          cairo_surface_destroy(surface);
          held->done->set_value(size);
        },
        new Pending(pending));
  });
  if (!posted || answer.wait_for(kStepLimit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// What the chat section shows.
struct ChatView {
  std::string state;
  std::string status;
  std::string answer;
};

std::optional<ChatView> chat_view(shell::Shell& shell) {
  auto text = evaluate(shell,
                       "JSON.stringify({state: document.getElementById('chat-status').dataset.state"
                       " || '', status: document.getElementById('chat-status').textContent,"
                       " answer: document.getElementById('chat-answer').textContent})");
  if (!text) return std::nullopt;
  bj::error_code ec;
  bj::value v = bj::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return ChatView{std::string(v.at("state").as_string()), std::string(v.at("status").as_string()),
                  std::string(v.at("answer").as_string())};
}

// Polls the chat section until `done` holds for it; the last view seen.
template <class F>
std::optional<ChatView> wait_for_view(shell::Shell& shell, F done) {
  const auto end = std::chrono::steady_clock::now() + kStepLimit;
  std::optional<ChatView> view;
  while (std::chrono::steady_clock::now() < end) {
    view = chat_view(shell);
    if (view && done(*view)) return view;
    std::this_thread::sleep_for(20ms);
  }
  return view;
}

std::string scalar(std::string_view sql) { return storage::first_column_text(sql); }

FakeModelReply streamed(std::vector<std::string> deltas) {
  FakeModelReply reply;
  for (const std::string& delta : deltas)
    reply.pieces.push_back(FakeModelServer::chat_delta(delta));
  reply.pieces.push_back(FakeModelServer::chat_finish("stop"));
  reply.pieces.push_back(FakeModelServer::sse_done());
  // The first piece goes out at once, the rest when the test has seen it on the page.
  reply.wait_for_release_after = 1;
  return reply;
}

FakeModelReply refused() {
  FakeModelReply reply;
  reply.status = 400;
  reply.content_type = "application/json";
  reply.pieces = {R"({"error":{"message":"the fake model refuses","type":"invalid_request"}})"};
  return reply;
}

struct TurnCase {
  std::string name;
  FakeModelReply reply;
  // The text on the page once the first piece has been written and the server waits.
  std::optional<std::string> first_shown;
  // How the turn ends on the page ("done" or "error") and in the run row.
  std::string page_state;
  std::string answer;
  std::string run_state;
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class ProgramEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    sup::shutdown_runtime_supervisor();
    runtime::Runtime::shared().stop();
    storage::wait_for_storage_housekeeping();
  }
};
const auto* const kProgramEnd = ::testing::AddGlobalTestEnvironment(new ProgramEnd);

class ChatPageWindowTest : public nuvra::testing::TestEnvironment,
                           public ::testing::WithParamInterface<TurnCase> {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    keep_web_view_data_in(temp_path(), env_);
    for (const char* name :
         {"OPENAI_API_KEY", "NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID", "HTTP_PROXY", "http_proxy",
          "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.unset(name);
    }
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-window-test");
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-chat");
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server_.base_url());
    // As the program does before anything opens app.db.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    sup::set_worker_launch_override(sup::WorkerLaunchOverride{
        NUVRA_CLI_PATH, {"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "model"}});
  }

  FakeModelServer server_;
};

TEST_P(ChatPageWindowTest, ATurnTypedIntoThePageStreamsAndIsStored) {
  if (!shell::has_display()) {
    if (std::getenv("NUVRA_XVFB_MISSING") != nullptr && std::getenv("CI") == nullptr) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    FAIL() << "no display: run this test under scripts/with-xvfb";
  }
  const TurnCase& c = GetParam();
  server_.push(c.reply);

  // Wired as the program wires itself before its shell is built.
  invoke::CommandTable table;
  ASSERT_TRUE(wiring::register_command_families(table).empty());
  wiring::install_chat_store_canonical_ledgers();
  wiring::install_model_route_plan();
  auto built = build_desktop_shell(table);
  ASSERT_TRUE(built.has_value()) << built.error().text();
  std::unique_ptr<shell::Shell> shell = std::move(built->shell);
  const auto app = built->app;
  ASSERT_FALSE(shell->headless());

  // What the driver saw, checked once the loop has ended.
  std::string failure;
  std::optional<ChatView> first;
  std::optional<ChatView> last;
  std::optional<std::pair<int, int>> shot;
  const fs::path png = temp_path() / "chat-page.png";
  std::thread driver([&] {
    auto stop = [&](std::string why) {
      failure = std::move(why);
      shell->quit(1);
    };
    const auto warm_until = std::chrono::steady_clock::now() + kStepLimit;
    while (sup::runtime_status_snapshot().worker != "warm") {
      if (std::chrono::steady_clock::now() > warm_until) {
        return stop("the worker did not become warm: " + sup::runtime_status_snapshot().worker);
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!shell->show_window("main", true)) return stop("the main window cannot be shown");
    const auto loaded_until = std::chrono::steady_clock::now() + kStepLimit;
    // The view starts on an empty document; the page counts once its own has loaded.
    const std::string loaded = fmt::format(
        "location.protocol === '{}:' && document.readyState === 'complete' ? 'loaded' : ''",
        context::kApplicationScheme);
    while (evaluate(*shell, loaded) != "loaded") {
      if (std::chrono::steady_clock::now() > loaded_until) {
        return stop("the page did not load: " +
                    evaluate(*shell, "location.href").value_or("<no page>"));
      }
      std::this_thread::sleep_for(20ms);
    }
    // Typed and clicked as a person does: the text box gets the text, the button the click.
    const auto typed = evaluate(*shell, fmt::format(R"JS((() => {{
      const box = document.getElementById('chat-input');
      box.focus();
      box.value = '{}';
      box.dispatchEvent(new Event('input', {{ bubbles: true }}));
      document.getElementById('chat-send').click();
      return 'sent';
    }})())JS",
                                                    kQuestion));
    if (typed != "sent") {
      return stop("the page could not be typed into: " + typed.value_or("<no answer>"));
    }
    if (c.first_shown) {
      first = wait_for_view(*shell, [&](const ChatView& v) { return v.answer == *c.first_shown; });
      server_.release();
    }
    last = wait_for_view(*shell, [](const ChatView& v) { return v.state != "running"; });
    shot = screenshot(*shell, png);
    if (const char* keep = std::getenv("NUVRA_CHAT_PAGE_SCREENSHOT"); keep && *keep && shot) {
      std::error_code ec;
      fs::copy_file(png, keep, fs::copy_options::overwrite_existing, ec);
    }
    shell->quit(0);
  });
  const int code = shell->run();
  driver.join();
  if (*app) (*app)->detach();

  ASSERT_EQ(code, 0) << failure;
  if (c.first_shown) {
    // Shown while the server still held the rest of the answer back.
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->answer, *c.first_shown);
    EXPECT_EQ(first->state, "running");
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->state, c.page_state) << last->status;
  EXPECT_EQ(last->answer, c.answer);
  ASSERT_TRUE(shot.has_value()) << "no screenshot";
  EXPECT_GT(shot->first, 0);
  EXPECT_GT(shot->second, 0);

  // The question reached the model server.
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().body.find(kQuestion), std::string::npos) << requests.back().body;

  // The rows the page wrote: the thread, its run, the question and the answer.
  EXPECT_EQ(scalar("SELECT COUNT(*) || '|' || MAX(title) FROM chat_threads"),
            fmt::format("1|{}", kQuestion));
  EXPECT_EQ(scalar("SELECT state FROM chat_runs"), c.run_state);
  EXPECT_EQ(scalar("SELECT json_extract(parts_json, '$[0].text') FROM chat_messages "
                   "WHERE role = 'user'"),
            kQuestion);
  if (c.page_state == "done") {
    EXPECT_EQ(scalar("SELECT state FROM execution_runs"), "completed");
    EXPECT_EQ(scalar("SELECT status || '|' || json_extract(parts_json, '$[0].text') "
                     "FROM chat_messages WHERE role = 'assistant'"),
              "complete|" + c.answer);
    EXPECT_EQ(scalar("SELECT group_concat(json_extract(payload_json, '$.delta'), '') FROM "
                     "(SELECT payload_json FROM chat_v2_stream_events ORDER BY sequence)"),
              c.answer);
    // The worker's stream reached the run's canonical ledger on the way to the page.
    EXPECT_EQ(scalar("SELECT COUNT(*) > 0 FROM chat_run_events WHERE event_type = 'message.delta'"),
              "1");
  } else {
    // The error the page showed is the one the run ended with.
    EXPECT_FALSE(last->status.empty());
    EXPECT_EQ(scalar("SELECT error_message FROM chat_runs"), last->status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Turns, ChatPageWindowTest,
    ::testing::Values(TurnCase{.name = "streamed",
                               .reply = streamed({"Hello ", "from the fake model"}),
                               .first_shown = "Hello ",
                               .page_state = "done",
                               .answer = "Hello from the fake model",
                               .run_state = "complete"},
                      // A model that refuses: the page shows the error's text and the run ends
                      // in error instead of staying in progress.
                      TurnCase{.name = "refused",
                               .reply = refused(),
                               .first_shown = std::nullopt,
                               .page_state = "error",
                               .answer = "",
                               .run_state = "error"}),
    [](const ::testing::TestParamInfo<TurnCase>& info) { return info.param.name; });

}  // namespace
}  // namespace nuvra::desktop
