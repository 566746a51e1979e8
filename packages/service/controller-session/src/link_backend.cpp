/*
 * Chooses the back end that Controller links will use and runs those links on it until they stop.
 * The choice goes by the dynamic type of the configured object: a ready link back end passes
 * through, while Supabase and Firebase settings are copied into a new one. If no choice can be
 * made, the run ends with one error log and no link is started.
 */
#include "vellmor/controller_session/link_backend.hpp"

#include "vellmor/controller_session/firebase_backend.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::controller_session {

expected<std::shared_ptr<const controller_link::ControllerLinkBackend>, LinkError> make_link_backend(
    const std::shared_ptr<edge::ControllerLinkBackend>& configured, ReadingsUpload readings) {
  // Already a link back end (a test's, say): used as it is.
  if (auto ready = std::dynamic_pointer_cast<const controller_link::ControllerLinkBackend>(configured)) return ready;
  // A null `configured` fails this cast like the others, so it ends in the config error at the
  // bottom, as does a back end of an unlisted type. Only this branch uses `readings`; the others
  // drop it.
  if (const auto* supabase = dynamic_cast<const edge::SupabaseBackend*>(configured.get())) {
    SupabaseSettings settings;
    settings.rest_url = supabase->rest_url();
    settings.service_key = supabase->service_key();
    settings.telemetry_table = supabase->telemetry_table();
    settings.client = supabase->client();
    settings.readings = std::move(readings);
    return std::make_shared<const SupabaseLinkBackend>(std::move(settings));
  }
  if (const auto* firebase = dynamic_cast<const edge::FirebaseBackend*>(configured.get())) {
    FirebaseSettings settings;
    settings.function_url = firebase->function_url();
    settings.credential_path = firebase->credential_path();
    settings.client = firebase->client();
    return std::make_shared<const FirebaseLinkBackend>(std::move(settings));
  }
  return make_unexpected(LinkError::config("no Controller link backend configured"));
}

boost::asio::awaitable<void> run_controller_links(std::shared_ptr<edge::ControllerLinkBackend> configured,
                                                  std::vector<KyzLinkConfig> links, ShutdownFlag shutdown,
                                                  ReadingsUpload readings) {
  std::shared_ptr<const controller_link::ControllerLinkBackend> backend;
  if (auto made = make_link_backend(configured, std::move(readings))) {
    backend = std::move(*made);
  } else {
    const std::string error = made.error().to_string();
    log::error(kPollerTarget, "Controller link backend unusable", {{"error", error}});
    co_return;
  }
  // The links, back end and shutdown flag are handed over here, so this coroutine keeps only
  // `configured` for the length of the run.
  auto supervising = controller_link_supervisor(std::move(links), std::move(backend), std::move(shutdown));
  co_await std::move(supervising);
}

}  // namespace vellmor::controller_session
