/*
 * Turns a recording trigger into a JSON object and back. EncodeTrigger writes the keys in a fixed
 * order and leaves out connection_id when it is empty. DecodeTrigger parses the text, requires an
 * object, copies each known string member while checking its length limit, and then requires a
 * 32-byte event_id.
 */
#include "recording/trigger.h"

#include "base/json.h"

namespace vtl::recording {

std::string EncodeTrigger(const Trigger& t) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("event_id");
  w.String(t.event_id);
  w.Key("name");
  w.String(t.name);
  w.Key("sensor_id");
  w.String(t.sensor_id);
  w.Key("service");
  w.String(t.service);
  w.Key("protocol");
  w.String(t.protocol);
  if (!t.connection_id.empty()) {
    w.Key("connection_id");
    w.String(t.connection_id);
  }
  w.EndObject();
  return out;
}

Result<Trigger> DecodeTrigger(std::string_view json) {
  auto doc = ParseJSON(json);
  if (!doc) return Err(doc.error());
  if (!doc->is_object()) return Err("trigger must be a JSON object");
  Trigger t;
  struct Member {
    const char* key;
    std::string* dst;
    size_t max;
  } members[] = {{"event_id", &t.event_id, 32},   {"name", &t.name, 256},
                 {"sensor_id", &t.sensor_id, 128}, {"service", &t.service, 256},
                 {"protocol", &t.protocol, 64},    {"connection_id", &t.connection_id, 512}};
  for (const auto& m : members) {
    auto it = doc->find(m.key);
    // A missing or null key leaves the field empty, so event_id is the only member that must be
    // present.
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return Err(std::string("trigger ") + m.key + " must be a string");
    *m.dst = it->get<std::string>();
    if (m.dst->size() > m.max) return Err("invalid recording trigger");
  }
  // Checked after the loop because a missing event_id stays empty and is refused here.
  if (t.event_id.size() != 32) return Err("invalid recording trigger");
  return t;
}

}  // namespace vtl::recording
