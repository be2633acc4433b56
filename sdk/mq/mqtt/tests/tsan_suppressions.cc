// Race reports that ThreadSanitizer makes about the Paho C++ client itself:
// the system library is not instrumented, so the sanitizer misses the
// synchronisation inside it and reports the reference counting and waiting on
// its tokens and messages, partly inlined into this binary, as races. Our own
// code stays fully checked: only reports whose stacks run through these Paho
// C++ classes are dropped.
extern "C" const char* __tsan_default_suppressions() {
  return "race:mqtt::async_client::remove_token\n"
         "race:mqtt::async_client::on_message_arrived\n"
         "race:mqtt::token::\n"
         "race:mqtt::message::\n"
         "race:std::_Sp_counted_ptr_inplace<mqtt::message\n";
}
