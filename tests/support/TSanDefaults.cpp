// Linked into the unit test programs of a ThreadSanitizer build.
//
// OpenSSL is loaded at run time and not instrumented: ThreadSanitizer sees
// the memory it touches through the calls it intercepts (memcmp, malloc, the
// pthread locks) but not its own atomics, so it reports races between
// OpenSSL's threads that OpenSSL orders itself (lazily cached certificate
// fields, its clean-up at exit). Calls made from inside the libraries are
// left out; our own code, callbacks that OpenSSL calls included, stays
// checked. glibc orders its own time-zone state (tzset under mktime and
// localtime_r) with a lock ThreadSanitizer does not see; calls from it are
// left out the same way.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcrypto.so.3\n"
         "called_from_lib:libssl.so.3\n"
         "called_from_lib:libcrypto.so.1.1\n"
         "called_from_lib:libssl.so.1.1\n"
         "called_from_lib:libc.so.6\n";
}
