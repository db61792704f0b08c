# The API layer: middlewares, guards, rate limits, health, installer, admin
# UI routes and the router assembly. zlib compresses the gzip middleware's
# responses; libcurl downloads the avatars of OAuth2 sign-ups.
find_package(ZLIB REQUIRED)

qs_package(qs_apis
  DEPS qs_errors qs_any qs_hook qs_core qs_forms qs_router qs_auth
  PRIVATE_DEPS qs_json qs_types qs_textfmt qs_routine qs_cron qs_store qs_color qs_osutils qs_search qs_sqldb
    qs_filesystem qs_fileserve qs_thumbs qs_logger qs_apis_server qs_apis_autocert qs_cast qs_security qs_validation qs_dbutils qs_inflector qs_list
    fmt::fmt PkgConfig::RE2 ZLIB::ZLIB CURL::libcurl
  TEST_DEPS qs_migrations qs_json qs_types qs_textfmt qs_routine qs_osutils qs_store qs_cron qs_logger qs_sqldb
    qs_mailer Boost::json ZLIB::ZLIB
  # The slowest test program: two halves, one per core of a small machine.
  TEST_SHARDS 2 SLOW_TEST)
