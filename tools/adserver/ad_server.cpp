#include "tools/adserver/ad_server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/sync/annotated_mutex.h"
#include "tools/adserver/http_server.h"

namespace adserver {

std::unique_ptr<httplib::Server> AdServer::makeServer(AdServer* self) {
  return makeHttpServer([self](RecordedRequest r) { self->keep(std::move(r)); });
}

AdServer::AdServer(nlohmann::json scenario)
    : server_(makeServer(this)),
      scenario_(std::move(scenario)),
      creativesDirectory_(defaultCreativesDirectory()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Delete(".*", handler);
  server_->set_keep_alive_max_count(1);
  server_->new_task_queue = [] { return makeConnectionThreads(); };
  // The library's default options add SO_REUSEPORT, with which a second server on a port
  // another holds listens too and the kernel splits the connections between them (a
  // forgotten adserver answering half the ads from its own scenario). SO_REUSEADDR alone
  // lets a port be taken again at once after a server ends, and refuses one that listens.
  server_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenSocket_ = sock;
  });
  // An answer goes out in more than one write; with Nagle's algorithm the later ones
  // wait for the client's acknowledgement of the first.
  server_->set_tcp_nodelay(true);
}

AdServer::~AdServer() { stop(); }

bool AdServer::start(int port) {
  errno = 0;  // what the failed bind leaves, for a caller to name
  if (port < 0 || port > 65535) return false;
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) return false;
  // The packaged library listens with the backlog it was built with (5): connections
  // beyond it in a burst wait for the client's SYN to be sent again, a second and more.
  // Listening again on the same socket sets the backlog the kernel keeps.
  ::listen(listenSocket_, kListenBacklog);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
  return true;
}

void AdServer::stop() {
  {
    dispatch::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopping_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string AdServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AdServer::setScenario(nlohmann::json scenario) {
  dispatch::MutexLock lock(mu_);
  scenario_ = std::move(scenario);
}

}  // namespace adserver
