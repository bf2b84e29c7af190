#pragma once
// Native client libraries (the Oracle client): whether a kind needs one and where it lies, and
// its download from the signed driver manifest into the managed folder, one download per kind
// and major at a time, cancellable while it waits on the network.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "domain/connections/database_type.hpp"
#include "providers/delivery/download_registry.hpp"
#include "support/json.hpp"

namespace qv {

struct DriverManager {
  std::filesystem::path base_dir;       // the application data directory
  std::string endpoint;                 // the maker's driver service; "/{namespace}" is appended
  std::array<unsigned char, 32> key{};  // verifies the driver manifests
};

class DriverService {
 public:
  explicit DriverService(DriverManager manager) : manager_(std::move(manager)) {}

  // {required, present, source?, dir?, distributable}.
  Json status(DatabaseType kind, std::optional<std::uint32_t> variant,
              const std::optional<std::string>& driver_dir) const;
  // Downloads and installs the driver; each "driver://download-progress" payload goes to
  // on_event. Answers the status afterwards. Throws AppError DRIVER_001/002/003.
  Json download(DatabaseType kind, std::optional<std::uint32_t> variant,
                const std::function<void(const Json&)>& on_event);
  // Fires the running download of that kind and major, if any.
  void cancel(DatabaseType kind, std::optional<std::uint32_t> variant);
  // At exit: fires every running download and every one that starts later.
  void cancel_all() { running_.cancel_all(true); }

 private:
  DriverManager manager_;
  delivery::DownloadRegistry running_;
};

}  // namespace qv
