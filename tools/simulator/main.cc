// platform-simulator: a local stand-in for the platform's driver-management
// service. Every stream opening, answer and call it receives is printed as
// one JSON line on standard output. Requests are sent on demand by writing
// JSON lines to standard input, for example:
//   {"send":"run","request":"r1","tableId":"t1","id":"d1","serialNo":"s1","command":"on"}
//   {"send":"schema","request":"s1"}
//   {"health":"NOT_SERVING","errors":[{"code":"Run","message":"boom"}]}
//   {"unary":{"status":false,"info":"refused"}}
//   {"restart":true}
// See --help for the flags.

#include <csignal>
#include <optional>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "sdk/sync/mutex.h"
#include "sdk/sync/thread.h"
#include "tools/simulator/simulator.h"

namespace {

// Serialises output, since events reach Print from whichever thread records them while the command
// loop prints its own lines.
concurrent::Mutex out_mu;

void Print(const nlohmann::json& j) {
  concurrent::MutexLock l(&out_mu);
  // An indent of -1 keeps the dump on one line, with line breaks inside strings escaped, so one
  // event is one output line. The replace handler turns invalid UTF-8 into U+FFFD where the
  // default handler would throw, which matters because payloads are whatever bytes the client
  // sent.
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Standard output to a pipe is normally block buffered, so without this flush a reading program
  // would see events late.
  std::fflush(stdout);
}

// A missing key gives an empty string, a string comes back without quotes, and any other value
// becomes its JSON text: {"config":{"a":1}} yields {"a":1}. This lets a command carry a nested
// object where the message field wants a string.
std::string Text(const nlohmann::json& j, const char* key) {
  if (!j.contains(key)) return "";
  const auto& v = j.at(key);
  return v.is_string() ? v.get<std::string>() : v.dump();
}

driver::HealthCheckResponse Health(const nlohmann::json& cmd) {
  driver::HealthCheckResponse r;
  driver::HealthCheckResponse::ServingStatus status = driver::HealthCheckResponse::SERVING;
  // Parse leaves its target untouched when the name is unknown, so the preset value is the
  // fallback: a missing or misspelt status gives SERVING, and below an unknown error code gives
  // Schema.
  driver::HealthCheckResponse::ServingStatus_Parse(Text(cmd, "health"), &status);
  r.set_status(status);
  if (cmd.contains("errors") && cmd["errors"].is_array()) {
    for (const auto& e : cmd["errors"]) {
      auto* err = r.add_errors();
      driver::Error::ErrorCode code = driver::Error::Schema;
      driver::Error::ErrorCode_Parse(Text(e, "code"), &code);
      err->set_code(code);
      err->set_message(Text(e, "message"));
    }
  }
  return r;
}

// Runs on the command thread with cmd already checked to be an object. The keys are tried in the
// order health, unary, restart, send and the first match wins, so a line holding both "health" and
// "send" only changes the health answer.
void Handle(simulator::PlatformSimulator& sim, const nlohmann::json& cmd, int port) {
  if (cmd.contains("health")) {
    sim.SetHealth(Health(cmd));
    return;
  }
  if (cmd.contains("unary")) {
    const auto& u = cmd["unary"];
    driver::Response r;
    r.set_status(u.value("status", true));
    r.set_info(Text(u, "info"));
    r.set_result(Text(u, "result"));
    sim.SetUnaryResponse(r);
    return;
  }
  if (cmd.value("restart", false)) {
    // Start refuses to run while a server exists, so Stop must come first. The port is the one
    // bound at startup, so clients can reconnect to the same address even after --port 0.
    sim.Stop();
    if (auto err = sim.Start(port); !err.ok()) Print({{"event", "error"}, {"error", err.message()}});
    return;
  }
  std::string kind = Text(cmd, "send");
  std::string request = Text(cmd, "request");
  // Stays -1 only if no branch knows the kind. Zero is a valid result, meaning the kind is known
  // but no stream took the request.
  int sent = -1;
  if (kind == "schema") {
    driver::SchemaRequest r;
    r.set_request(request);
    sent = sim.Send(r);
  } else if (kind == "start") {
    driver::StartRequest r;
    r.set_request(request);
    r.set_config(Text(cmd, "config"));
    sent = sim.Send(r);
  } else if (kind == "run" || kind == "writeTag") {
    driver::RunRequest r;
    r.set_request(request);
    r.set_tableid(Text(cmd, "tableId"));
    r.set_id(Text(cmd, "id"));
    r.set_serialno(Text(cmd, "serialNo"));
    r.set_command(Text(cmd, "command"));
    // Both kinds use the same message type, so an overload of Send could not tell them apart.
    sent = kind == "run" ? sim.SendRun(r) : sim.SendWriteTag(r);
  } else if (kind == "batchRun") {
    driver::BatchRunRequest r;
    r.set_request(request);
    r.set_tableid(Text(cmd, "tableId"));
    if (cmd.contains("ids") && cmd["ids"].is_array()) {
      // Ids that are not strings are sent as their JSON text: [7,"a"] becomes "7" and "a".
      for (const auto& id : cmd["ids"]) r.add_id(id.is_string() ? id.get<std::string>() : id.dump());
    }
    r.set_serialno(Text(cmd, "serialNo"));
    r.set_command(Text(cmd, "command"));
    sent = sim.Send(r);
  } else if (kind == "debug") {
    driver::Debug r;
    r.set_request(request);
    r.set_data(Text(cmd, "data"));
    sent = sim.Send(r);
  } else if (kind == "httpProxy") {
    driver::HttpProxyRequest r;
    r.set_request(request);
    r.set_type(Text(cmd, "type"));
    if (cmd.contains("headers")) r.set_headers(Text(cmd, "headers"));
    r.set_data(Text(cmd, "data"));
    sent = sim.Send(r);
  }
  if (sent < 0) {
    Print({{"event", "error"}, {"error", "unknown command"}, {"command", cmd}});
  } else {
    Print({{"event", "sent"}, {"stream", kind}, {"request", request}, {"streams", sent}});
  }
}

void Usage() {
  std::fprintf(stderr,
               "Usage: platform-simulator [--port N] [--start FILE] [--health STATUS]\n"
               "  --port N         listen on 127.0.0.1:N (default 9224; 0 picks a free port)\n"
               "  --start FILE     JSON configuration sent on every start stream that opens\n"
               "  --health STATUS  SERVING (default), NOT_SERVING, UNKNOWN or SERVICE_UNKNOWN\n"
               "Commands are read as JSON lines from standard input; events are written as JSON lines.\n");
}

}  // namespace

int main(int argc, char** argv) {
  int port = 9224;
  std::string start_file;
  std::string health = "SERVING";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Accepts both "--port 9000" and "--port=9000"; the first form also advances i past the value.
    // A flag that comes last without a value yields nullopt, so the chain below ends in the usage
    // text and exit code 2.
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (a == name && i + 1 < argc) return std::string(argv[++i]);
      if (a.rfind(name + "=", 0) == 0) return a.substr(name.size() + 1);
      return std::nullopt;
    };
    if (auto v = value("--port")) {
      port = std::atoi(v->c_str());
    } else if (auto v = value("--start")) {
      start_file = *v;
    } else if (auto v = value("--health")) {
      health = *v;
    } else {
      Usage();
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must run before any thread is created, because new threads inherit the signal mask. Otherwise
  // a thread with the signals unblocked could receive one, and the default action would end the
  // process before sigwait could return and Stop run.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  simulator::PlatformSimulator sim;
  // The sink, health answer and start configuration are set before Start, so the first client to
  // connect already meets them.
  sim.OnEvent(Print);
  sim.SetHealth(Health({{"health", health}}));
  if (!start_file.empty()) {
    std::ifstream in(start_file);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", start_file.c_str());
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    sim.SetStartConfig(ss.str());
  }
  if (auto err = sim.Start(port); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  // Replaces the requested port with the bound one, so that --port 0 reports a usable number and a
  // later restart returns to it.
  port = sim.port();
  Print({{"event", "listening"}, {"port", port}});

  // Reading happens off the main thread because getline blocks while main waits for a signal. End
  // of input ends only this loop; the simulator keeps serving.
  errors::Error reading = concurrent::StartDetached("sim-commands", [&sim, port] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      // With exceptions off, bad input gives a discarded value. Valid JSON that is not an object,
      // such as [1], is reported the same way, and the loop goes on to the next line.
      auto cmd = nlohmann::json::parse(line, nullptr, false);
      if (cmd.is_discarded() || !cmd.is_object()) {
        Print({{"event", "error"}, {"error", "not a JSON object"}, {"line", line}});
        continue;
      }
      Handle(sim, cmd, port);
    }
  });
  if (!reading.ok()) {
    std::fprintf(stderr, "%s\n", reading.message().c_str());
    return 1;
  }

  int sig = 0;
  sigwait(&set, &sig);
  sim.Stop();
  return 0;
}
