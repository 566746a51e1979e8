/*
 * Joins a newly downloaded sensor log with the manifest kept from an earlier sync, so that a point
 * found in both appears once and keeps its earlier time. Readings are reduced to fingerprints,
 * string matching on the two lists proposes offsets, and each offset is checked over its whole
 * overlap. The longest agreeing overlap wins, with the point counters breaking ties. Lists run
 * from newest to oldest. Where no single offset stands out, both manifests come back as a
 * conflict.
 */
#include "vellmor/sensor_sync/manifest_merge.hpp"

#include <algorithm>
#include <bit>
#include <set>

namespace vellmor::sensor_sync {
namespace {

// The values that identify a logged point; times are derived at download time and differ
// between downloads, and the raw values follow the live calibration.
struct Fingerprint {
  std::int64_t serial = 0;
  std::uint16_t present = 0;
  std::uint64_t bits[13] = {};

  // Equality compares bit patterns, not doubles, so a NaN equals the same NaN and the matching
  // below can rely on it; 0.0 and -0.0 differ.
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

Fingerprint fingerprint(const SensorReading& r) {
  const std::optional<double>* fields[13] = {&r.air_temp,  &r.humidity, &r.vpd,       &r.cal_vwc,      &r.cal_ec,
                                             &r.soil_vwc,  &r.bulk_ec,  &r.pore_ec,   &r.soil_temp,    &r.battery_level,
                                             &r.rssi,      &r.snr,      &r.co2};
  Fingerprint f;
  f.serial = r.serial_number;
  for (int i = 0; i < 13; ++i) {
    if (*fields[i]) {
      f.present |= static_cast<std::uint16_t>(1u << i);
      f.bits[i] = std::bit_cast<std::uint64_t>(**fields[i]);
    }
  }
  return f;
}

std::vector<Fingerprint> fingerprints(const std::vector<SensorReading>& rs) {
  std::vector<Fingerprint> out;
  out.reserve(rs.size());
  for (const auto& r : rs) out.push_back(fingerprint(r));
  return out;
}

// pi[i] is the length of the longest proper prefix of p that also ends at i; A A B A gives 0 1 0
// 1. Both searches below fall back through it after a mismatch.
std::vector<std::size_t> prefix_function(const std::vector<Fingerprint>& p) {
  std::vector<std::size_t> pi(p.size(), 0);
  for (std::size_t i = 1; i < p.size(); ++i) {
    std::size_t k = pi[i - 1];
    while (k > 0 && !(p[i] == p[k])) k = pi[k - 1];
    if (p[i] == p[k]) ++k;
    pi[i] = k;
  }
  return pi;
}

// First and last start of `pattern` inside `text` (overlaps included).
std::optional<std::pair<std::size_t, std::size_t>> occurrences(const std::vector<Fingerprint>& pattern,
                                                               const std::vector<Fingerprint>& text) {
  // The pattern must not be empty, since pattern[0] is read for the first text element; the caller
  // checks this. After a full match k falls back too, so A A in A A A is found at 0 and at 1.
  const auto pi = prefix_function(pattern);
  std::optional<std::pair<std::size_t, std::size_t>> found;
  std::size_t k = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (k > 0 && (k == pattern.size() || !(text[i] == pattern[k]))) k = pi[k - 1];
    if (text[i] == pattern[k]) ++k;
    if (k == pattern.size()) {
      const std::size_t start = i + 1 - pattern.size();
      if (!found) found = std::pair{start, start};
      found->second = start;
    }
  }
  return found;
}

// The longest o such that the first o of `head` equal the last o of `tail`.
std::size_t longest_overlap(const std::vector<Fingerprint>& head, const std::vector<Fingerprint>& tail) {
  const auto pi = prefix_function(head);
  std::size_t k = 0;
  for (const auto& f : tail) {
    while (k > 0 && (k == head.size() || !(f == head[k]))) k = pi[k - 1];
    if (f == head[k]) ++k;
  }
  return k;
}

SyncManifest fresh_manifest(std::int64_t serial, std::uint16_t interval, const std::string& firmware,
                            std::uint32_t received, std::uint32_t total, std::vector<SensorReading> readings) {
  SyncManifest m;
  m.version = 1;
  m.serial_number = serial;
  m.interval = interval;
  m.firmware_version = firmware;
  // A sensor that sent more records than it declared: all are kept, the counters stay within
  // what a manifest may hold.
  m.points_received = std::min(received, total);
  m.total_points = total;
  m.persistence = ManifestPersistence::Pending;
  m.readings = std::move(readings);
  return m;
}

}  // namespace

MergeOutcome update_sync_manifest(std::optional<SyncManifest> pending, std::int64_t serial_number,
                                  std::uint16_t interval, std::string firmware_version, std::uint32_t points_received,
                                  std::uint32_t total_points, std::vector<SensorReading> readings) {
  if (!pending) {
    return Merged{fresh_manifest(serial_number, interval, firmware_version, points_received, total_points,
                                 std::move(readings))};
  }
  const SyncManifest& earlier = *pending;
  const auto e = fingerprints(earlier.readings);
  const auto n = fingerprints(readings);
  const auto m_len = static_cast<std::int64_t>(e.size());
  const auto n_len = static_cast<std::int64_t>(n.size());

  // An offset k places new reading i at index i + k of the earlier list, so a negative k means
  // newer points in front. If the shorter list fits whole at several places, its first and last
  // start are enough to reveal the tie, and a start between them can still win through the hint.
  std::set<std::int64_t> candidates;
  if (m_len >= 1 && m_len <= n_len) {
    if (auto at = occurrences(e, n)) {
      candidates.insert(-static_cast<std::int64_t>(at->first));
      candidates.insert(-static_cast<std::int64_t>(at->second));
    }
  }
  if (n_len >= 1 && n_len <= m_len) {
    if (auto at = occurrences(n, e)) {
      candidates.insert(static_cast<std::int64_t>(at->first));
      candidates.insert(static_cast<std::int64_t>(at->second));
    }
  }
  if (m_len >= 1 && n_len >= 1) {
    // Partial overlaps: if the last 3 of 5 new readings equal the first 3 earlier ones, k is 3 - 5
    // = -2. The next line covers new readings that run past the earlier end.
    if (const auto o = static_cast<std::int64_t>(longest_overlap(e, n)); o > 0) candidates.insert(o - n_len);
    if (const auto o = static_cast<std::int64_t>(longest_overlap(n, e)); o > 0) candidates.insert(m_len - o);
  }
  std::optional<std::int64_t> hint;
  const auto r0 = earlier.points_received, t0 = earlier.total_points;
  // An unfinished earlier download of a log with the same total suggests that both lists start at
  // the same point. A finished one whose total rose from 100 to 130 suggests 30 new points in
  // front, hence k = -30.
  if (points_received >= r0 && r0 < t0 && total_points == t0) {
    hint = 0;
  } else if (r0 == t0 && total_points > t0) {
    hint = static_cast<std::int64_t>(r0) - static_cast<std::int64_t>(total_points);
  }
  if (hint) candidates.insert(*hint);

  std::vector<std::pair<std::int64_t, std::int64_t>> consistent;  // offset, overlap length
  for (const std::int64_t k : candidates) {
    const std::int64_t lo = std::max<std::int64_t>(k, 0), hi = std::min(m_len, n_len + k);
    // An offset without overlap proves nothing and is dropped, so an earlier manifest without
    // readings ends in a conflict.
    if (lo >= hi) continue;
    bool same = true;
    for (std::int64_t j = lo; j < hi && same; ++j) same = e[static_cast<std::size_t>(j)] == n[static_cast<std::size_t>(j - k)];
    if (same) consistent.emplace_back(k, hi - lo);
  }
  // Moves out of `pending`, to which `earlier` refers, and out of `readings`, so its result has to
  // be returned at once.
  auto conflict = [&] {
    return Conflict{std::move(*pending), fresh_manifest(serial_number, interval, firmware_version, points_received,
                                                        total_points, std::move(readings))};
  };
  if (consistent.empty()) return conflict();
  std::int64_t best = 0;
  for (const auto& c : consistent) best = std::max(best, c.second);
  std::vector<std::int64_t> longest;
  for (const auto& c : consistent) {
    if (c.second == best) longest.push_back(c.first);
  }
  std::int64_t k = 0;
  if (longest.size() == 1) {
    k = longest.front();
  } else if (hint && std::find(longest.begin(), longest.end(), *hint) != longest.end()) {
    k = *hint;
  } else {
    return conflict();
  }

  // The merged list covers the indexes from s up to end, end excluded. As the lists overlap, an
  // index outside the earlier list falls inside the new one and no gap arises.
  const std::int64_t s = std::min<std::int64_t>(k, 0);
  const std::int64_t end = std::max({m_len, n_len + k, std::int64_t{0}});
  if (end - s > static_cast<std::int64_t>(max_manifest_readings)) return conflict();

  const std::chrono::seconds step(std::max<std::int64_t>(interval, 1));
  std::vector<SensorReading> merged;
  merged.reserve(static_cast<std::size_t>(end - s));
  for (std::int64_t j = s; j < end; ++j) {
    if (j >= 0 && j < m_len) {
      merged.push_back(earlier.readings[static_cast<std::size_t>(j)]);
      continue;
    }
    SensorReading r = readings[static_cast<std::size_t>(j - k)];
    // Added points are timed from the nearer end of the earlier list: with a step of 60 s, j = -2
    // lies 120 s after its front and j = m_len lies 60 s before its back.
    r.time = j < 0 ? earlier.readings.front().time.plus(-j * step)
                   : earlier.readings.back().time.plus(-(j - m_len + 1) * step);
    merged.push_back(std::move(r));
  }
  // Only an exact repeat keeps the earlier persistence state; a new point or a changed counter
  // makes the manifest pending again.
  const bool repeat = k == 0 && n_len == m_len && points_received == r0 && total_points == t0;
  SyncManifest out = fresh_manifest(serial_number, interval, firmware_version, points_received, total_points,
                                    std::move(merged));
  out.persistence = repeat ? earlier.persistence : ManifestPersistence::Pending;
  return Merged{std::move(out)};
}

}  // namespace vellmor::sensor_sync
