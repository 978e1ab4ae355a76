#include "permissions.hpp"

#include "operations.hpp"

namespace mireo::host {

// Nothing is denied explicitly: an operation the table does not hold is not permitted.
bool permitted(std::string_view operation, std::string_view window_label, std::string_view document_origin) {
    const Operation* op = find_operation(operation);
    return op != nullptr && window_label == op->window_label && document_origin == op->origin;
}

}  // namespace mireo::host
