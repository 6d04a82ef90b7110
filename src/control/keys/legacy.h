#pragma once

// Conversion of the keys of older key/value tables.
//
// The one-time migrations that the SQLite and PostgreSQL stores run on a table of an older layout
// turn each row of an old table that has a "namespace" column, addressed by (namespace, key) texts,
// into a current ResourceKey. Use `convert_legacy_key` (or kv::legacy_row_key, which also covers
// the layout without a namespace column): it is `namespaced_key` followed by
// `ResourceKey::parse_canonical`, plus the round-trip check below. All functions are pure.

#include <string>
#include <string_view>

#include "control/keys/resource_key.h"

namespace kovra::control::keys {

// The converted key as built (by the rules A to D below, before it is rendered as text). Throws
// kovra::Error with exactly one of, and no context:
//   "unknown legacy namespace metadata key '{key}'"        rule A (namespace Sys:ns)
//   "unknown legacy root namespace edge key '{key}'"       rule B (namespace Sys:ns:internal)
//   "unknown legacy namespace edge key '{key}'"            rule C (namespace "...:ns:internal")
//   "unknown legacy key shape namespace='{ns}' key='{key}'" rule D (any other namespace)
// The namespaces "kovra-system:ns:internal" and "kovra-system:ns" are aliases of
// "Sys:ns:internal" and "Sys:ns".
keys::ResourceKey namespaced_resource_key(std::string_view ns, std::string_view key);

// The canonical text of namespaced_resource_key(ns, key). Same errors.
std::string namespaced_key(std::string_view ns, std::string_view key);

// What the migrations call for a row with a namespace: convert, render the canonical text, parse it
// back with ResourceKey::parse_canonical (its error thrown unchanged) and compare with the
// converted key. When they differ (a namespace holding "/", say, whose text parses to another
// namespace and path), throws
//   "legacy key namespace='{ns}' key='{key}' converts to '{canonical}', which does not parse back
//   to the same key"
// so that the row cannot land silently under another key. Otherwise returns the key.
keys::ResourceKey convert_legacy_key(std::string_view ns, std::string_view key);

}  // namespace kovra::control::keys
