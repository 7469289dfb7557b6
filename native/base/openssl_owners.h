#pragma once
// Owners of OpenSSL objects. Every file that holds an OpenSSL object holds it in one of
// these, so each object is freed once, by the library's own function, on every path.
// Fetched algorithms that live for the whole process (EVP_MD_fetch once into a static)
// are the one exception: they are never freed, so nothing runs after the library's exit
// handlers.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qv::ossl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <typename T, auto Free>
using Owner = std::unique_ptr<T, Deleter<Free>>;

using Pkey = Owner<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owner<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtx = Owner<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Mac = Owner<EVP_MAC, EVP_MAC_free>;
using MacCtx = Owner<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using KdfCtx = Owner<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using Bignum = Owner<BIGNUM, BN_free>;
// For secrets: the value is wiped before the memory is returned.
using SecretBignum = Owner<BIGNUM, BN_clear_free>;
using BnCtx = Owner<BN_CTX, BN_CTX_free>;
using EcPoint = Owner<EC_POINT, EC_POINT_free>;
using EcdsaSig = Owner<ECDSA_SIG, ECDSA_SIG_free>;
using ParamBld = Owner<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owner<OSSL_PARAM, OSSL_PARAM_free>;
using Bio = Owner<BIO, BIO_free>;
using X509Cert = Owner<X509, X509_free>;
using X509Ext = Owner<X509_EXTENSION, X509_EXTENSION_free>;

}  // namespace qv::ossl
