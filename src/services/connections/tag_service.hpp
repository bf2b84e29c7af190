#pragma once
// The connection tags: coloured labels that connections refer to by id. Labels and colours are
// stored as given; deleting a tag leaves its id in the connections that carry it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repositories/connections/tag_repository.hpp"

namespace qv {

class TagService {
 public:
  explicit TagService(std::shared_ptr<TagRepository> tags) : tags_(std::move(tags)) {}

  std::vector<ConnectionTag> list() const { return tags_->list_connection_tags(); }
  std::optional<ConnectionTag> get(const std::string& id) const { return tags_->find_connection_tag(id); }
  ConnectionTag create(const ConnectionTagFormData& data) const {
    return tags_->create_connection_tag(data.label, data.color);
  }
  ConnectionTag update(const std::string& id, const ConnectionTagFormData& data) const {
    return tags_->update_connection_tag(id, data.label, data.color);
  }
  void remove(const std::string& id) const { tags_->delete_connection_tag(id); }

 private:
  std::shared_ptr<TagRepository> tags_;
};

}  // namespace qv
