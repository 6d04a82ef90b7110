// The one translation unit that compiles asio::ssl's implementation
// (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/ssl/impl/src.hpp>
