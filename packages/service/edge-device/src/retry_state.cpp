/*
 * Keeps downloaded readings in one manifest per serial on disk until the API has confirmed them. A
 * download is merged with the manifest already there, written, uploaded, then written again as
 * Confirmed; a manifest still Pending from an earlier run can be uploaded without a new download.
 * Disk work goes through a pool with a single thread and comes back as an expected. A load and the
 * write that follows it are separate jobs, so runs for one serial must not overlap, or the later
 * write replaces the earlier one.
 */
#include "vellmor/edge_device/retry_state.hpp"

#include <exception>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/edge_device/storage_writer.hpp"
#include "vellmor/sensor_sync/manifest_merge.hpp"

namespace vellmor::edge {
namespace {

namespace asio = boost::asio;
using ble::BleError;

// Manifest files are read and written here, never on the service's own threads.
asio::thread_pool& manifest_pool() {
  // Created on first use. With one thread, manifest jobs run one at a time, each to its end.
  static asio::thread_pool pool(1);
  return pool;
}

// Runs blocking `work` on the pool thread while the caller is suspended; the caller then resumes
// on its own executor. `T` is given by the caller, as it can't be deduced from `work`.
template <class T, class Work>
asio::awaitable<expected<T, BleError>> on_manifest_pool(Work work) {
  // Named, not written inside the co_await: g++ 12 would destroy the capturing lambda twice.
  auto task = [work = std::move(work)]() -> asio::awaitable<expected<T, BleError>> { co_return work(); };
  // An exception thrown by `work` comes out of the co_await. Turning it into a storage error lets
  // callers check the expected alone.
  try {
    co_return co_await asio::co_spawn(manifest_pool(), std::move(task), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return tl::unexpected(BleError::storage(std::string("manifest task failed: ") + e.what()));
  }
}

// Uploads the manifest's readings, then records on disk that the API has them.
asio::awaitable<expected<void, BleError>> upload_and_confirm(const SyncRetryStore& store, const StorageWriter& writer,
                                                             SyncManifest manifest, const StoredReadings& stored) {
  // The upload only views the readings; `manifest` is held by value in this coroutine, so the view
  // stays valid across the wait.
  auto confirmed = co_await insert_readings(writer, manifest.readings);
  if (!confirmed) co_return tl::unexpected(std::move(confirmed.error()));
  if (auto all = check_confirmed_count(*confirmed, manifest.readings.size()); !all) {
    co_return tl::unexpected(std::move(all.error()));
  }
  // Set only after the count matched. Until this second write is done the copy on disk is still
  // Pending, so a crash in between means the same readings are sent again, not lost.
  manifest.persistence = sensor_sync::ManifestPersistence::Confirmed;
  if (auto persisted = co_await persist_retry_manifest(store, std::move(manifest)); !persisted) {
    co_return tl::unexpected(std::move(persisted.error()));
  }
  // The callback may be empty. It runs last, so it hears of readings only once the confirmation is
  // on disk.
  if (stored) stored(*confirmed);
  co_return expected<void, BleError>{};
}

bool pending(const SyncManifest& manifest) { return manifest.persistence == sensor_sync::ManifestPersistence::Pending; }

}  // namespace

BleError retry_anchor() { return BleError::storage(retry_anchor_text); }

// Callers must tell three results apart: an error, an empty optional (nothing to retry) and a
// manifest.
asio::awaitable<expected<std::optional<SyncManifest>, BleError>> load_retry_manifest(SyncRetryStore store,
                                                                                    std::int64_t serial) {
  auto load = [store = std::move(store), serial] { return store.manifests().load(serial); };
  co_return co_await on_manifest_pool<std::optional<SyncManifest>>(std::move(load));
}

asio::awaitable<expected<void, BleError>> persist_retry_manifest(SyncRetryStore store, SyncManifest manifest) {
  // The job owns the store and the manifest, because it runs on another thread than the caller.
  auto persist = [store = std::move(store), manifest = std::move(manifest)] { return store.manifests().persist(manifest); };
  co_return co_await on_manifest_pool<void>(std::move(persist));
}

// No manifest and a Confirmed one both give false. A failed load is an error, not false, so a
// caller can't mistake it for nothing pending.
asio::awaitable<expected<bool, BleError>> has_pending_retry(SyncRetryStore store, std::int64_t serial) {
  auto loaded = co_await load_retry_manifest(std::move(store), serial);
  if (!loaded) co_return tl::unexpected(std::move(loaded.error()));
  co_return *loaded && pending(**loaded);
}

// Succeeds only when the download merges with what was on disk. After a conflict it ends with the
// retry_anchor error even if each upload and write went well.
asio::awaitable<expected<void, BleError>> store_downloaded_readings(const SyncRetryStore& store,
                                                                   const StorageWriter& writer, std::int64_t serial,
                                                                   sensor_sync::SyncDownload download,
                                                                   const StoredReadings& stored) {
  // Stops here if the load fails: going on as if there were no manifest could overwrite readings
  // that were never uploaded.
  auto prior = co_await load_retry_manifest(store, serial);
  if (!prior) co_return tl::unexpected(std::move(prior.error()));
  // Its readings are stored and their log was erased (or was being erased): the log now is a new
  // one, and values alike would align it with the old readings.
  if (*prior && (*prior)->erase_requested) prior->reset();
  auto outcome = sensor_sync::update_sync_manifest(std::move(*prior), serial, download.interval,
                                                   std::move(download.firmware_version), download.points_received,
                                                   download.total_points, std::move(download.readings));
  if (auto* merged = std::get_if<sensor_sync::Merged>(&outcome)) {
    // On disk before the upload: from here on the readings survive a failed upload or a crash.
    if (auto persisted = co_await persist_retry_manifest(store, merged->manifest); !persisted) {
      co_return tl::unexpected(std::move(persisted.error()));
    }
    // A merged manifest that isn't Pending needs no upload, and `stored` is not called.
    if (!pending(merged->manifest)) co_return expected<void, BleError>{};
    co_return co_await upload_and_confirm(store, writer, std::move(merged->manifest), stored);
  }
  auto& conflict = std::get<sensor_sync::Conflict>(outcome);
  // The earlier readings go up before the fresh manifest is written for the same serial. If that
  // upload fails, the fresh write is skipped and the earlier manifest keeps its place on disk.
  if (pending(conflict.earlier)) {
    if (auto saved = co_await upload_and_confirm(store, writer, std::move(conflict.earlier), stored); !saved) {
      co_return saved;
    }
  }
  // The fresh manifest is saved but not uploaded in this call.
  if (auto persisted = co_await persist_retry_manifest(store, std::move(conflict.fresh)); !persisted) {
    co_return tl::unexpected(std::move(persisted.error()));
  }
  co_return tl::unexpected(retry_anchor());
}

// Call it only once the readings are confirmed: store_downloaded_readings drops a marked manifest
// without checking whether it is Pending.
asio::awaitable<expected<void, BleError>> mark_erase_requested(const SyncRetryStore& store, std::int64_t serial) {
  auto current = co_await load_retry_manifest(store, serial);
  if (!current) co_return tl::unexpected(std::move(current.error()));
  // Nothing to mark, or marked already, counts as success without a write, so a repeated call
  // changes nothing.
  if (!*current || (*current)->erase_requested) co_return expected<void, BleError>{};
  (*current)->erase_requested = true;
  co_return co_await persist_retry_manifest(store, std::move(**current));
}

// Success without an upload when there is no manifest or it is already Confirmed; `stored` is then
// not called.
asio::awaitable<expected<void, BleError>> finish_pending_retry(const SyncRetryStore& store, const StorageWriter& writer,
                                                              std::int64_t serial, const StoredReadings& stored) {
  auto current = co_await load_retry_manifest(store, serial);
  if (!current) co_return tl::unexpected(std::move(current.error()));
  if (!*current || !pending(**current)) co_return expected<void, BleError>{};
  co_return co_await upload_and_confirm(store, writer, std::move(**current), stored);
}

}  // namespace vellmor::edge
