// The generated schema code checks UTF-8 of string fields and the enum setters
// check their values only without NDEBUG, and the daemon relies on both.
#ifdef NDEBUG
#error "the generated schema code must be compiled without NDEBUG"
#endif
