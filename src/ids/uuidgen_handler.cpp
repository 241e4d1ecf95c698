// The handler of POST "/uuidgen".
#include "ids/uuidgen_handler.h"

#include "ids/uuidgen.h"

namespace quillon {

// Runs uuidgen on the form field and wraps its text and code; the handler shares ownership of the
// store.
Handler uuidgenHandler(const Services& services) {
  std::shared_ptr<Store> store = services.store;
  return [store](Request& req, Reply& reply) {
    IssuedIdentifier id = uuidgen(*store, req.field("resource"));
    reply.json(200, envelope(id.text, "uuidgen", id.code));
  };
}

}  // namespace quillon
