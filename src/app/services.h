// What handlers and the scheduler are given: the settings and one client
// per outside party. Built once at start; shared read-only by all threads.
#pragma once

#include <memory>

#include "app/settings.h"
#include "http/outbound.h"

namespace quillon {

class EngineClient;
class Store;
class IdentityClient;

struct Services {
  Settings settings;
  std::shared_ptr<HttpClient> http;          // outbound HTTP(S) for every peer
  std::shared_ptr<IdentityClient> identity;  // the identity server (src/identity/)
  std::shared_ptr<EngineClient> engine;      // the virtualization engine (src/engine/)
  std::shared_ptr<Store> store;              // the database (src/store/)
};

}  // namespace quillon
