#include "fontengine/font/face_tables.hpp"

namespace mavrel::fontengine {

std::shared_ptr<ParsedTables> share_parsed_tables(ParsedTables&& tables) {
  auto shared = std::make_shared<ParsedTables>(std::move(tables));
  shared->self_handle.set(shared);
  return shared;
}

}  // namespace mavrel::fontengine
