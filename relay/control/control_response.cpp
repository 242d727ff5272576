#include "relay/control/control_response.hpp"

namespace control {

controlResponse cloneControlResponse(const controlResponse& response) {
  // Every member is a value type (strings, vectors, optionals of records), so
  // the copy constructor already copies each list and byte string.
  return response;
}

std::string encodeControlResponse(const controlResponse& response) {
  return platform::json::encodeLine(response);
}

}  // namespace control
