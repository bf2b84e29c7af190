#pragma once
// A backup connection written as its engine's connection text, for the tools and parsers that
// take text: the engine row's own form of the configuration, aimed at the connection's database
// when it names one (see with_url_database).
#include <string>

#include "domain/backup_restore/backup_provider.hpp"

namespace qv {

// RES_003 "Connection string not implemented for {kind}" for a kind without a text form;
// VALID_007 for a configuration missing what the form needs.
std::string connection_text(const BackupConnection& connection);

}  // namespace qv
