#include "providers/database/mysql/my_native_session.hpp"

#include "providers/database/mysql/my_client.hpp"

namespace qv::my {
namespace {

class ClientSession final : public NativeSession {
 public:
  explicit ClientSession(std::unique_ptr<MyConnection> conn) : conn_(std::move(conn)) {}

  std::optional<std::string> value(std::string_view sql) override {
    std::optional<std::string> first;
    bool seen = false;
    try {
      conn_->query(sql, [&](const std::vector<ColumnInfo>&, const std::vector<Cell>& cells) {
        if (seen || cells.empty()) return;
        seen = true;
        if (cells[0].kind != Cell::Kind::Null) first = std::string(cells[0].bytes);
      });
    } catch (const MyError& e) {
      throw NativeSessionError(e.what());
    }
    return first;
  }

  void command(std::string_view sql) override {
    try {
      conn_->control(sql);
    } catch (const MyError& e) {
      throw NativeSessionError(e.what());
    }
  }

 private:
  std::unique_ptr<MyConnection> conn_;
};

}  // namespace

std::unique_ptr<NativeSession> NativeSession::open(std::string_view url, std::chrono::milliseconds connect_limit) {
  try {
    ConnectParams params = parse_connection_url(url);
    params.connect_timeout = connect_limit;
    auto conn = MyConnection::open(params);
    params.wipe();
    return std::make_unique<ClientSession>(std::move(conn));
  } catch (const MyError& e) {
    throw NativeSessionError(e.what());
  }
}

}  // namespace qv::my
