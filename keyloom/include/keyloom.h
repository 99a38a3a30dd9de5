/*
 * keyloom - device identity provisioning.
 *
 * The whole contract of libkeyloom: plain C functions with the C calling
 * convention. Every buffer belongs to the caller; the library keeps no
 * pointer after a call returns. Results: keyloom_bool (one byte, 0 or 1),
 * int32_t (-1 on failure) or a pointer (NULL on failure). After a failure,
 * RSA_GetLastError() may hold a hint; successful calls do not clear it.
 *
 * The library keeps global state (last message, GUID pool, configuration)
 * without locks: use it from one thread at a time.
 */
#ifndef KEYLOOM_H
#define KEYLOOM_H

#include <stdint.h>

#if defined(_WIN32)
/* keyloom.dll exports by its .def file; KEYLOOM_STATIC is for code linked
 * with the library's objects directly rather than through keyloom.lib. */
#  if defined(KEYLOOM_STATIC)
#    define KEYLOOM_API
#  else
#    define KEYLOOM_API __declspec(dllimport)
#  endif
#  define KEYLOOM_CALL __cdecl
#else
#  define KEYLOOM_API __attribute__((visibility("default")))
#  define KEYLOOM_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One-byte boolean: results are 0 or 1; arguments count by their lowest byte. */
typedef unsigned char keyloom_bool;

#define KEYLOOM_GUID_SIZE 16        /* a device GUID as the generator lays it out */
#define KEYLOOM_KEY_BLOB_SIZE 112   /* N(32) P(16) Q(16) DP(16) DQ(16) QP(16), big-endian */
#define KEYLOOM_PUBLIC_KEY_TEXT_SIZE 79 /* decimal modulus, 77 or 78 digits + NUL */

/* --- Configuration store --------------------------------------------- */

/* path: NUL-terminated, must not be NULL. */
KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_LoadConfiguration(const char *path);
/* guidFile is copied. */
KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_SetGuidConfiguration(keyloom_bool generateGuid, int32_t guidNumber, const char *guidFile);
/* guidFile receives the stored text with its NUL; the caller sizes it. */
KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_GetGuidConfiguration(int32_t *generateGuid, int32_t *guidNumber, char *guidFile);
/* commandFormat is copied. */
KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_SetDeviceConfiguration(keyloom_bool burnDevice, int32_t deviceNumber, int32_t com, const char *commandFormat);
/* commandFormat receives the stored text with its NUL; the caller sizes it. */
KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_GetDeviceConfiguration(int32_t *burnDevice, int32_t *deviceNumber, int32_t *com, char *commandFormat);
KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_SaveConfiguration(const char *path);

/* --- GUID pool -------------------------------------------------------- */

/* Fills the pool with count fresh GUIDs and writes them to path (16 bytes each). */
KEYLOOM_API int32_t KEYLOOM_CALL RSA_GenerateGuids(const char *path, int32_t count);
/* Replaces the pool with the GUIDs of path; returns how many. */
KEYLOOM_API int32_t KEYLOOM_CALL RSA_LoadGuids(const char *path);
/* Copies GUID `index` of the pool into guid (16 bytes); returns guid or NULL. */
KEYLOOM_API unsigned char *KEYLOOM_CALL RSA_GetGuid(unsigned char *guid, int32_t index);

/* --- Keys ------------------------------------------------------------- */

/* publicKeyText: at least 79 bytes; keyBlob: 112 bytes. */
KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_GeneratePairKey(char *publicKeyText, unsigned char *keyBlob);

/* --- Private key files (guid: 16 bytes, keyBlob: 112 bytes) ------------ */

KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_SavePrivateKeyBin(const char *path, const unsigned char *guid, const unsigned char *keyBlob);
KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_GetPrivateKeyBin(unsigned char *guidOut, unsigned char *keyBlobOut, const char *path, int32_t index);
KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_SavePrivateKeyCsv(const char *path, const unsigned char *guid, const unsigned char *keyBlob);
KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_GetPrivateKeyCsv(unsigned char *guidOut, unsigned char *keyBlobOut, const char *path, int32_t index);

/* --- Public key registry (id: 16 bytes, may be NULL) ------------------- */

KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_SavePublicKeyXml(const char *path, const unsigned char *id, const char *publicKey,
                                                           const char *moduleType, const char *moduleVersion,
                                                           const char *otaVersion, keyloom_bool isMaster);

/* --- Serial burning (9600 8N1) ---------------------------------------- */

/* Sends length bytes of data to port COMn; returns length or -1. */
KEYLOOM_API int32_t KEYLOOM_CALL RSA_BurnDeviceBySerialPort(int32_t portNumber, const unsigned char *data, int32_t length);

/* --- Batch generation ------------------------------------------------- */

/* Writes privateKeys.csv and publicKeys.csv for count devices into outputDirectory.
 * The last three texts are accepted and not read. Returns count or -1. */
KEYLOOM_API int32_t KEYLOOM_CALL RSA_BatchGenerateDevices(const char *outputDirectory, int32_t count, const char *moduleType,
                                                          const char *moduleVersion, const char *otaVersion);

/* --- Errors ----------------------------------------------------------- */

/* The last stored message; the same pointer on every call, owned by the library. */
KEYLOOM_API const char *KEYLOOM_CALL RSA_GetLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* KEYLOOM_H */
