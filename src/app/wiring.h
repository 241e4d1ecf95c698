// The wiring of the composition root: each client's and handler set's own
// options taken from the settings, and the services built from them.
#pragma once

#include <memory>

#include "app/settings.h"
#include "auth/keys.h"
#include "auth/login_throttle.h"
#include "engine/engine_client.h"
#include "mail/mailer.h"
#include "orders/documents.h"
#include "routes/services.h"
#include "store/store.h"
#include "tasks/task_handlers.h"
#include "transport/outbound.h"

namespace quillon {

SessionKeys sessionKeys(const Settings& settings);
HttpClientOptions httpClientOptions(const Settings& settings);
StoreOptions storeOptions(const Settings& settings);
EngineOptions engineOptions(const Settings& settings);
CloudInitSettings cloudInitSettings(const Settings& settings);
RouteSettings routeSettings(const Settings& settings);
SmtpOptions smtpOptions(const Settings& settings);
LoginThrottleOptions loginThrottleOptions(const Settings& settings);

// One client per outside party over one outbound client, and the settings
// the handlers read. Makes no connection.
Services makeServices(const Settings& settings);

// The scheduler's production handlers over `services`: creation and
// bring-up of ordered machines (src/provisioning/).
std::shared_ptr<TaskHandlers> makeTaskHandlers(const Settings& settings, const Services& services);

}  // namespace quillon
