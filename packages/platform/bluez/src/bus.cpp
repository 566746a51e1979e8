/*
 * Talks to BlueZ over the system D-Bus and turns its replies and signals into plain structs.
 * Bus::connect_system opens one connection and starts a thread that runs its event loop; the
 * request methods go through send, which makes an asynchronous call on a cached proxy and returns
 * a way to cancel it. Replies and signal handlers run on that loop thread, while a call that
 * cannot be sent is answered at once on the caller's thread. Property maps are read through
 * property, so a missing or wrongly typed entry becomes a default instead of an error.
 */
#include "vellmor/bluez/bus.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace vellmor::bluez {

namespace {

constexpr const char* bluez_service = "org.bluez";
constexpr const char* adapter_interface = "org.bluez.Adapter1";
constexpr const char* device_interface = "org.bluez.Device1";
constexpr const char* service_interface = "org.bluez.GattService1";
constexpr const char* characteristic_interface = "org.bluez.GattCharacteristic1";
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
constexpr const char* object_manager_interface = "org.freedesktop.DBus.ObjectManager";

using Properties = std::map<std::string, sdbus::Variant>;
using InterfaceMap = std::map<std::string, Properties>;
using Objects = std::map<sdbus::ObjectPath, InterfaceMap>;

Error from_sdbus(const sdbus::Error& e) { return {e.getName(), e.getMessage()}; }

// A property of the expected type, or nothing (absent, or of another type).
template <class T>
std::optional<T> property(const Properties& props, const std::string& name) {
  auto it = props.find(name);
  // The type check comes first because get throws on a variant of another type.
  if (it == props.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

// The path is a parameter because the property map does not hold it. Missing text becomes empty
// and missing flags false, but name and rssi stay optional, so an unknown signal strength differs
// from a strength of 0.
DeviceInfo device_from(const std::string& path, const Properties& props) {
  DeviceInfo d;
  d.path = path;
  d.adapter = property<sdbus::ObjectPath>(props, "Adapter").value_or(sdbus::ObjectPath{});
  d.address = property<std::string>(props, "Address").value_or("");
  d.name = property<std::string>(props, "Name");
  d.connected = property<bool>(props, "Connected").value_or(false);
  d.services_resolved = property<bool>(props, "ServicesResolved").value_or(false);
  d.rssi = property<std::int16_t>(props, "RSSI");
  d.service_uuids = property<std::vector<std::string>>(props, "UUIDs").value_or(std::vector<std::string>{});
  if (auto data = property<std::map<std::uint16_t, sdbus::Variant>>(props, "ManufacturerData")) {
    for (const auto& [company, value] : *data) {
      // An entry that holds no byte array is dropped without losing the others; an empty array is
      // kept.
      if (value.containsValueOfType<std::vector<std::uint8_t>>()) {
        d.manufacturer_data[company] = value.get<std::vector<std::uint8_t>>();
      }
    }
  }
  return d;
}

// One object can carry several interfaces, so each is looked at and unknown ones are skipped.
// Objects is sorted by path, so the lists come out in path order: a device ending in 01 precedes
// one ending in 02.
ObjectTree tree_from(const Objects& objects) {
  ObjectTree tree;
  for (const auto& [path, interfaces] : objects) {
    for (const auto& [name, props] : interfaces) {
      if (name == adapter_interface) {
        tree.adapters.push_back({path, property<std::string>(props, "Address").value_or("")});
      } else if (name == device_interface) {
        tree.devices.push_back(device_from(path, props));
      } else if (name == service_interface) {
        tree.services.push_back({path, property<sdbus::ObjectPath>(props, "Device").value_or(sdbus::ObjectPath{}),
                                 property<std::string>(props, "UUID").value_or("")});
      } else if (name == characteristic_interface) {
        tree.characteristics.push_back(
            {path, property<sdbus::ObjectPath>(props, "Service").value_or(sdbus::ObjectPath{}),
             property<std::string>(props, "UUID").value_or(""),
             property<std::vector<std::string>>(props, "Flags").value_or(std::vector<std::string>{})});
      }
    }
  }
  return tree;
}

// The closure owns a copy of the pending call, so it can run long after the request returned.
// Cancelling a call that has already been answered does nothing.
Abandon abandon_of(sdbus::PendingAsyncCall call) {
  return [call]() mutable { call.cancel(); };
}

// Sends one call; a failure to send is delivered as the reply.
template <class T, class MakeCall>
Abandon send(const Reply<T>& reply, MakeCall make_call) {
  try {
    // make_call runs before send returns, so the request methods may capture by reference here;
    // their reply handlers run later and hold copies. Proxies are created in here too, so that
    // failure also becomes a reply.
    return abandon_of(make_call());
  } catch (const sdbus::Error& e) {
    reply(make_unexpected(from_sdbus(e)));
  } catch (const std::exception& e) {
    reply(make_unexpected(Error{"org.freedesktop.DBus.Error.Failed", e.what()}));
  }
  // Nothing is pending after a failed send, so the Abandon is empty, and the reply has already run
  // on the caller's thread.
  return {};
}

// The reply handler of a call without results.
auto done_reply(Reply<void> reply) {
  return [reply](const sdbus::Error* error) {
    if (error != nullptr) return reply(make_unexpected(from_sdbus(*error)));
    reply({});
  };
}

}  // namespace

std::string Error::to_string() const { return message.empty() ? name : name + ": " + message; }

// What the event thread shares with the bus: the thread may outlive the bus when the bus's
// last owner lets go on that very thread (inside a reply), so it holds the connection too.
struct EventLoopState {
  std::shared_ptr<sdbus::IConnection> connection;
  // Atomic because the loop thread writes it while others read it through connected(). Only an
  // exception sets it, so an ordinary leaveEventLoop is not a loss.
  std::atomic<bool> lost{false};
  std::shared_ptr<void> leftover;  // a bus that ended on this thread, destroyed when the loop ends
};

struct Bus::Impl {
  // Declared before the proxies so that it is destroyed after them: they refer to its connection
  // without owning it.
  std::shared_ptr<EventLoopState> loop_state = std::make_shared<EventLoopState>();
  std::thread loop;
  std::mutex mutex;
  // Proxies live as long as the bus: destroying one would drop the replies still due to it.
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies;

  // The reference stays valid after the lock is released, as entries are never removed while the
  // bus lives. If createProxy throws, the null entry stays and the next request for that path
  // tries again.
  sdbus::IProxy& proxy(const std::string& path) {
    std::lock_guard lock(mutex);
    auto& p = proxies[path];
    if (!p) p = sdbus::createProxy(*loop_state->connection, bluez_service, path);
    return *p;
  }
};

Bus::Bus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the loop and joins its thread, so no handler is still running when the destructor returns.
// A thread cannot join itself, so a release inside a handler takes the other branch and leaves the
// cleanup to the loop thread.
Bus::~Bus() {
  if (!impl_ || !impl_->loop_state->connection) return;
  try {
    impl_->loop_state->connection->leaveEventLoop();
  } catch (const std::exception&) {
  }
  if (!impl_->loop.joinable()) return;
  if (impl_->loop.get_id() == std::this_thread::get_id()) {
    // Inside a reply: its proxy (and the handler running now) must outlive it, so the rest
    // of the bus goes once the loop has returned.
    impl_->loop.detach();
    // A reference of its own, since impl_ is moved away next. Parking Impl in the state it points
    // to makes a cycle, which the loop thread breaks with leftover.reset().
    auto state = impl_->loop_state;
    state->leftover = std::shared_ptr<Impl>(std::move(impl_));
  } else {
    impl_->loop.join();
  }
}

bool Bus::connected() const { return !impl_->loop_state->lost.load(); }

expected<std::shared_ptr<Bus>, Error> Bus::connect_system() {
  try {
    auto impl = std::make_unique<Impl>();
    impl->loop_state->connection = sdbus::createSystemBusConnection();
    // Our own thread rather than the library's: a dropped connection (the bus daemon restarted)
    // ends the loop with an exception, which must mark the bus lost instead of ending the process.
    impl->loop = std::thread([state = impl->loop_state] {
      try {
        state->connection->enterEventLoop();
      } catch (const std::exception&) {
        state->lost.store(true);
      }
      // Empty if ~Bus joined this thread. Otherwise the parked proxies are destroyed here, with no
      // handler left on the stack; this lambda's state keeps the connection until after that.
      state->leftover.reset();
    });
    return std::shared_ptr<Bus>(new Bus(std::move(impl)));
  } catch (const sdbus::Error& e) {
    return make_unexpected(from_sdbus(e));
  } catch (const std::exception& e) {
    return make_unexpected(Error{"org.freedesktop.DBus.Error.Failed", e.what()});
  }
}

Abandon Bus::managed_objects(Reply<ObjectTree> reply) {
  return send(reply, [&] {
    return impl_->proxy("/")
        .callMethodAsync("GetManagedObjects")
        .onInterface(object_manager_interface)
        .uponReplyInvoke([reply](const sdbus::Error* error, Objects objects) {
          if (error != nullptr) return reply(make_unexpected(from_sdbus(*error)));
          try {
            reply(tree_from(objects));
          } catch (const sdbus::Error& e) {
            reply(make_unexpected(from_sdbus(e)));
          }
        });
  });
}

// GetAll answers without a path, so the handler carries a copy of device_path for device_from.
Abandon Bus::device_properties(const std::string& device_path, Reply<DeviceInfo> reply) {
  return send(reply, [&] {
    return impl_->proxy(device_path)
        .callMethodAsync("GetAll")
        .onInterface(properties_interface)
        .withArguments(std::string(device_interface))
        .uponReplyInvoke([reply, device_path](const sdbus::Error* error, Properties props) {
          if (error != nullptr) return reply(make_unexpected(from_sdbus(*error)));
          try {
            reply(device_from(device_path, props));
          } catch (const sdbus::Error& e) {
            reply(make_unexpected(from_sdbus(e)));
          }
        });
  });
}

Abandon Bus::bool_property(const std::string& path, const std::string& interface, const std::string& name,
                           Reply<bool> reply) {
  return send(reply, [&] {
    return impl_->proxy(path)
        .callMethodAsync("Get")
        .onInterface(properties_interface)
        .withArguments(interface, name)
        .uponReplyInvoke([reply](const sdbus::Error* error, sdbus::Variant value) {
          if (error != nullptr) return reply(make_unexpected(from_sdbus(*error)));
          // The caller picks the property, so its type is known only now. A string, for example,
          // is answered with an error and not with false.
          if (!value.containsValueOfType<bool>()) {
            return reply(
                make_unexpected(Error{"org.freedesktop.DBus.Error.InvalidSignature", "property is not a boolean"}));
          }
          reply(value.get<bool>());
        });
  });
}

// For methods without arguments; the reply tells only success or failure, and returned values are
// not read.
Abandon Bus::call(const std::string& path, const std::string& interface, const std::string& method, Reply<void> reply) {
  return send(reply, [&] {
    return impl_->proxy(path).callMethodAsync(method).onInterface(interface).uponReplyInvoke(done_reply(reply));
  });
}

// BlueZ takes an empty dictionary as a request to drop this client's filter.
Abandon Bus::clear_discovery_filter(const std::string& adapter_path, Reply<void> reply) {
  return send(reply, [&] {
    return impl_->proxy(adapter_path)
        .callMethodAsync("SetDiscoveryFilter")
        .onInterface(adapter_interface)
        .withArguments(Properties{})
        .uponReplyInvoke(done_reply(reply));
  });
}

Abandon Bus::read_value(const std::string& characteristic_path, Reply<std::vector<std::uint8_t>> reply) {
  return send(reply, [&] {
    return impl_->proxy(characteristic_path)
        .callMethodAsync("ReadValue")
        .onInterface(characteristic_interface)
        .withArguments(Properties{})
        .uponReplyInvoke([reply](const sdbus::Error* error, std::vector<std::uint8_t> value) {
          if (error != nullptr) return reply(make_unexpected(from_sdbus(*error)));
          reply(std::move(value));
        });
  });
}

Abandon Bus::write_value(const std::string& characteristic_path, const std::vector<std::uint8_t>& value, bool with_response,
                         Reply<void> reply) {
  Properties options;
  // A "request" is acknowledged by the device and a "command" is not, so success after a command
  // does not show that the value arrived.
  options.emplace("type", sdbus::Variant(std::string(with_response ? "request" : "command")));
  return send(reply, [&] {
    return impl_->proxy(characteristic_path)
        .callMethodAsync("WriteValue")
        .onInterface(characteristic_interface)
        .withArguments(value, options)
        .uponReplyInvoke(done_reply(reply));
  });
}

namespace {

// PropertiesChanged signals of one interface under a path (`scope` is path or path_namespace).
expected<Subscription, Error> watch_properties(sdbus::IConnection& connection, const char* scope,
                                               const std::string& path, const char* interface,
                                               std::function<void(const std::string&, const Properties&)> handler) {
  // With path only signals of that very object match; path_namespace also takes in the objects
  // below it. The rule does not name the changed interface, so the handler has to check it.
  const std::string rule =
      "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
      "member='PropertiesChanged'," +
      std::string(scope) + "='" + path + "'";
  try {
    auto slot = connection.addMatch(rule, [handler, interface](sdbus::Message& msg) {
      try {
        std::string changed_interface;
        Properties changed;
        // The list of invalidated names that follows is left unread, so a property invalidated
        // without a new value is not reported.
        msg >> changed_interface >> changed;
        // interface is a bare pointer kept in the closure and must outlive the subscription; the
        // callers pass the constants from the top.
        if (changed_interface == interface) handler(msg.getPath(), changed);
      } catch (const sdbus::Error&) {
        // A malformed signal reports nothing.
      }
    });
    // Destroying the slot removes the match, so the subscription has to keep it.
    return Subscription(std::make_shared<sdbus::Slot>(std::move(slot)));
  } catch (const sdbus::Error& e) {
    return make_unexpected(from_sdbus(e));
  }
}

}  // namespace

// Characteristics lie below their device's path, hence path_namespace. A change without Value is
// skipped, while an empty Value still reaches the handler.
expected<Subscription, Error> Bus::watch_values(const std::string& device_path, ValueHandler handler) {
  return watch_properties(*impl_->loop_state->connection, "path_namespace", device_path, characteristic_interface,
                          [handler](const std::string& path, const Properties& changed) {
                            auto value = property<std::vector<std::uint8_t>>(changed, "Value");
                            if (value) handler(path, std::move(*value));
                          });
}

expected<Subscription, Error> Bus::watch_disconnection(const std::string& device_path, std::function<void()> handler) {
  return watch_properties(*impl_->loop_state->connection, "path", device_path, device_interface,
                          [handler](const std::string&, const Properties& changed) {
                            // An absent Connected gives an empty optional, which does not equal
                            // false, so a signal that changes only RSSI is ignored.
                            if (property<bool>(changed, "Connected") == false) handler();
                          });
}

// Reports only the path of what changed; a handler that needs values has to ask for them.
expected<Subscription, Error> Bus::watch_changes(const std::string& path_namespace, ChangeHandler handler) {
  try {
    auto changes = impl_->loop_state->connection->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='" +
            path_namespace + "'",
        [handler](sdbus::Message& msg) { handler(msg.getPath()); });
    // This signal is sent from the object manager's path and names the new object in its body, so
    // path_namespace would not match it and the handler compares the path itself.
    auto added = impl_->loop_state->connection->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        [handler, path_namespace](sdbus::Message& msg) {
          try {
            sdbus::ObjectPath path;
            msg >> path;
            if (path.rfind(path_namespace, 0) == 0) handler(path);
          } catch (const sdbus::Error&) {
          }
        });
    // Both matches end with the subscription. If the second addMatch throws, the first slot is
    // destroyed on the way out, so no half of the watch remains.
    auto both = std::make_shared<std::pair<sdbus::Slot, sdbus::Slot>>(std::move(changes), std::move(added));
    return Subscription(both);
  } catch (const sdbus::Error& e) {
    return make_unexpected(from_sdbus(e));
  }
}

}  // namespace vellmor::bluez
