/*
 * Drives the library through its export table as a caller does: on
 * Windows the DLL is loaded with LoadLibraryA and every function is
 * reached by its ordinal alone; elsewhere the same calls go to the
 * shared library by name. The same inputs on both systems give files
 * that must match byte for byte (apart from what is random).
 *
 *   contract_driver run DIR     writes batch/, keypair/, keys.bin, keys.csv,
 *                               devices.xml, guids.bin and config.xml into DIR
 *   contract_driver burn PORT   sends 00 0A 0D 11 13 FF to COM<PORT>
 */
#include "keyloom.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#define SEP "\\"
#else
#define SEP "/"
#endif

/* One pointer for each entry point the driver calls. bind_table fills it, so run and burn are the
   same code on both systems, whichever way the functions were found. */
struct Table {
    keyloom_bool (*LoadConfiguration)(const char *);
    keyloom_bool (*SetGuidConfiguration)(keyloom_bool, int32_t, const char *);
    keyloom_bool (*GetGuidConfiguration)(int32_t *, int32_t *, char *);
    keyloom_bool (*SetDeviceConfiguration)(keyloom_bool, int32_t, int32_t, const char *);
    keyloom_bool (*GetDeviceConfiguration)(int32_t *, int32_t *, int32_t *, char *);
    keyloom_bool (*SaveConfiguration)(const char *);
    int32_t (*GenerateGuids)(const char *, int32_t);
    int32_t (*LoadGuids)(const char *);
    unsigned char *(*GetGuid)(unsigned char *, int32_t);
    keyloom_bool (*GeneratePairKey)(char *, unsigned char *);
    keyloom_bool (*SavePrivateKeyBin)(const char *, const unsigned char *, const unsigned char *);
    keyloom_bool (*GetPrivateKeyBin)(unsigned char *, unsigned char *, const char *, int32_t);
    keyloom_bool (*SavePrivateKeyCsv)(const char *, const unsigned char *, const unsigned char *);
    keyloom_bool (*GetPrivateKeyCsv)(unsigned char *, unsigned char *, const char *, int32_t);
    keyloom_bool (*SavePublicKeyXml)(const char *, const unsigned char *, const char *, const char *, const char *,
                                     const char *, keyloom_bool);
    int32_t (*BurnDeviceBySerialPort)(int32_t, const unsigned char *, int32_t);
    int32_t (*BatchGenerateDevices)(const char *, int32_t, const char *, const char *, const char *);
    const char *(*GetLastError)(void);
};

/* Raised by check; run and burn turn it into the exit status. */
static int failures = 0;

/* A failed check is counted and the run goes on, so one run reports every check it reaches. */
static void check(int ok, const char *what)
{
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok)
        failures++;
}

#ifdef _WIN32
/* MAKEINTRESOURCEA puts the number where GetProcAddress expects a name, which makes it look up the
   ordinal. A missing ordinal ends the program here, before a null pointer can get into the table. */
static FARPROC by_ordinal(HMODULE module, int ordinal)
{
    FARPROC f = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    if (f == NULL) {
        printf("FAIL ordinal %d missing\n", ordinal);
        exit(1);
    }
    return f;
}
/* A function pointer of one type copied into one of another, as callers do. */
#define BIND(field, ordinal)                                                                                       \
    do {                                                                                                           \
        FARPROC f = by_ordinal(m, ordinal);                                                                        \
        memcpy(&t->field, &f, sizeof f);                                                                           \
    } while (0)

/* The BIND macro uses the names m and t from this function, so they cannot be renamed alone. The
   module is not released, which keeps the copied pointers valid until the process ends. */
static void bind_table(struct Table *t)
{
    HMODULE m = LoadLibraryA("keyloom.dll");
    if (m == NULL) {
        /* This GetLastError is the Windows function; the library's own is reached only through the
           table. */
        printf("FAIL LoadLibraryA(keyloom.dll): error %lu\n", (unsigned long)GetLastError());
        exit(1);
    }
    /* The number alone decides which function lands in a field. The copy through memcpy hides the
       types from the compiler, so a wrong number would only show when the function is called with
       the wrong arguments. */
    BIND(LoadConfiguration, 1);
    BIND(SetGuidConfiguration, 2);
    BIND(GetGuidConfiguration, 3);
    BIND(SetDeviceConfiguration, 4);
    BIND(GetDeviceConfiguration, 5);
    BIND(SaveConfiguration, 6);
    BIND(GenerateGuids, 11);
    BIND(LoadGuids, 12);
    BIND(GetGuid, 13);
    BIND(GeneratePairKey, 16);
    BIND(SavePrivateKeyBin, 21);
    BIND(GetPrivateKeyBin, 22);
    BIND(SavePrivateKeyCsv, 23);
    BIND(GetPrivateKeyCsv, 24);
    BIND(SavePublicKeyXml, 26);
    BIND(BurnDeviceBySerialPort, 31);
    BIND(BatchGenerateDevices, 32);
    BIND(GetLastError, 36);
}
#else
/* Plain assignment lets the compiler compare each field's signature with the declaration in
   keyloom.h, a check that the binding by ordinal cannot give. */
static void bind_table(struct Table *t)
{
    t->LoadConfiguration = RSA_LoadConfiguration;
    t->SetGuidConfiguration = RSA_SetGuidConfiguration;
    t->GetGuidConfiguration = RSA_GetGuidConfiguration;
    t->SetDeviceConfiguration = RSA_SetDeviceConfiguration;
    t->GetDeviceConfiguration = RSA_GetDeviceConfiguration;
    t->SaveConfiguration = RSA_SaveConfiguration;
    t->GenerateGuids = RSA_GenerateGuids;
    t->LoadGuids = RSA_LoadGuids;
    t->GetGuid = RSA_GetGuid;
    t->GeneratePairKey = RSA_GeneratePairKey;
    t->SavePrivateKeyBin = RSA_SavePrivateKeyBin;
    t->GetPrivateKeyBin = RSA_GetPrivateKeyBin;
    t->SavePrivateKeyCsv = RSA_SavePrivateKeyCsv;
    t->GetPrivateKeyCsv = RSA_GetPrivateKeyCsv;
    t->SavePublicKeyXml = RSA_SavePublicKeyXml;
    t->BurnDeviceBySerialPort = RSA_BurnDeviceBySerialPort;
    t->BatchGenerateDevices = RSA_BatchGenerateDevices;
    t->GetLastError = RSA_GetLastError;
}
#endif

/* Builds a path in one of four static buffers used in turn, so a result holds until the fourth
   call after it. write_key_pair_folder needs this: its dir is itself a result of join, and it
   builds two more paths from it. */
static const char *join(const char *dir, const char *name)
{
    static char buffers[4][1024];
    static int next = 0;
    char *out = buffers[next++ % 4];
    snprintf(out, 1024, "%s" SEP "%s", dir, name);
    return out;
}

/* Writes two digits for each byte, high half first, so 0xA7 becomes "A7". The caller provides 2 *
   n + 1 characters, the last one for the terminator. */
static void hex(const unsigned char *bytes, int n, char *out)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = 0;
}

/* Returns the number of bytes read, or -1 when the file cannot be opened. At most capacity bytes
   are read, so a caller that checks a file's length must offer more room than it expects to fill. */
static long read_file(const char *path, unsigned char *out, long capacity)
{
    FILE *f = fopen(path, "rb");
    if (f == NULL)
        return -1;
    long n = (long)fread(out, 1, (size_t)capacity, f);
    fclose(f);
    return n;
}

static int make_folder(const char *path)
{
#ifdef _WIN32
    /* A folder that is already there counts as success, so DIR can be used again. CreateDirectoryA
       makes only the last level of the path, whereas mkdir -p also makes its parents. */
    return CreateDirectoryA(path, NULL) || GetLastError() == ERROR_ALREADY_EXISTS;
#else
    char command[1100];
    snprintf(command, sizeof command, "mkdir -p '%s'", path);
    return system(command) == 0;
#endif
}

/* A one-device batch folder made from a key pair, for the batch checker. */
static void write_key_pair_folder(const char *dir, const char *public_text, const unsigned char *blob)
{
    char blob_hex[2 * KEYLOOM_KEY_BLOB_SIZE + 1];
    hex(blob, KEYLOOM_KEY_BLOB_SIZE, blob_hex);
    /* Binary mode keeps the \r\n of the format strings as written; in text mode Windows would put
       another \r before each \n. */
    FILE *priv = fopen(join(dir, "privateKeys.csv"), "wb");
    FILE *pub = fopen(join(dir, "publicKeys.csv"), "wb");
    if (priv == NULL || pub == NULL) {
        check(0, "key pair folder");
        return;
    }
    fprintf(priv, "deviceId,privateKey\r\n6161616161616161\t,%s\r\n", blob_hex);
    fprintf(pub, "deviceId,secretKey\r\n6161616161616161\t,%s\t\r\n", public_text);
    fclose(priv);
    fclose(pub);
}

/* The checks build on one another: later ones read files, settings and messages that earlier ones
   left, so their order matters. The result is the exit status, 0 only when no check has failed. */
static int run(const struct Table *t, const char *dir)
{
    unsigned char guid[16], blob[KEYLOOM_KEY_BLOB_SIZE], guid_back[16], blob_back[KEYLOOM_KEY_BLOB_SIZE];
    for (int i = 0; i < 16; i++)
        guid[i] = (unsigned char)(0xA0 + i);
    /* The pattern is fixed, so both systems save the same bytes. As 7 is odd, no value repeats
       within 256 bytes, and a shifted or swapped byte shows up in the comparisons. */
    for (int i = 0; i < KEYLOOM_KEY_BLOB_SIZE; i++)
        blob[i] = (unsigned char)(i * 7 + 1);

    make_folder(dir);
    /* The appending saves start from nothing on every run. */
    static const char *const outputs[] = {"keys.bin", "keys.csv", "devices.xml", "guids.bin", "config.xml"};
    /* The result of remove is ignored, since on a first run none of these files exists. */
    for (size_t i = 0; i < sizeof outputs / sizeof outputs[0]; i++)
        remove(join(dir, outputs[i]));

    /* This has to come before the other library calls, because they may leave a message of their
       own. */
    check(t->GetLastError() != NULL && t->GetLastError()[0] == 0, "last message empty after loading");
    check(t->BatchGenerateDevices(join(dir, "batch"), 3, "other", "V1.0.0", "V1.0.0") == 3, "batch of 3");
    /* The && makes sure that the message is read after the call that sets it. An empty batch gives
       -1 and not 0, so it cannot pass for a success that made nothing. */
    check(t->BatchGenerateDevices(join(dir, "batch"), 0, "other", "V1.0.0", "V1.0.0") == -1 &&
              strcmp(t->GetLastError(), "Invalid input parameters.") == 0,
          "batch of 0 refused");
    /* The two addresses are compared, not the texts. */
    check(t->GetLastError() == t->GetLastError(), "last message at one place");
#ifdef _WIN32
    /* A folder name in the ANSI code page: e-acute is 0xE9 in code page 1252. */
    if (GetACP() == 1252)
        check(t->BatchGenerateDevices(join(dir, "b\xE9"), 1, "other", "V1.0.0", "V1.0.0") == 1,
              "batch into an ANSI folder name");
#endif

    /* Zeroed, so that strlen below finds an end even if the call fails without writing. */
    char public_text[1024] = {0};
    unsigned char pair_blob[KEYLOOM_KEY_BLOB_SIZE];
    check(t->GeneratePairKey(public_text, pair_blob) == 1, "key pair");
    size_t digits = strlen(public_text);
    /* A 256-bit number with its top bit set has one of these lengths: 2^255 is about 5.8 x 10^76,
       with 77 digits, and 2^256 about 1.2 x 10^77, with 78. */
    check(digits == 77 || digits == 78, "public text of 77 or 78 digits");
    if (make_folder(join(dir, "keypair")))
        write_key_pair_folder(join(dir, "keypair"), public_text, pair_blob);

    check(t->SavePrivateKeyBin(join(dir, "keys.bin"), guid, blob) == 1, "private key record saved");
    /* The first byte goes from 0xA0 to 0x5F, which tells the second record from the first. Reading
       index 1 then proves both that the save appended and that records count from 0. The changed
       GUID stays in use below. */
    guid[0] ^= 0xFF;
    check(t->SavePrivateKeyBin(join(dir, "keys.bin"), guid, blob) == 1, "second record appended");
    check(t->GetPrivateKeyBin(guid_back, blob_back, join(dir, "keys.bin"), 1) == 1 &&
              memcmp(guid_back, guid, 16) == 0 && memcmp(blob_back, blob, sizeof blob) == 0,
          "record 1 reads back");
    check(t->SavePrivateKeyCsv(join(dir, "keys.csv"), guid, blob) == 1, "private key CSV saved");
    check(t->GetPrivateKeyCsv(guid_back, blob_back, join(dir, "keys.csv"), 0) == 1 &&
              memcmp(guid_back, guid, 16) == 0 && memcmp(blob_back, blob, sizeof blob) == 0,
          "CSV entry reads back");

    /* A fixed number, not the public_text made above, so that the registry gets the same modulus
       on every run. */
    const char *modulus = "91384485233771197343473183428498389017208419496227226397106640734318937838693";
    /* The last argument is 1 to create the registry and 0 to add to it. The second call also
       passes no GUID and must still succeed. */
    check(t->SavePublicKeyXml(join(dir, "devices.xml"), guid, modulus, "other", "V1.0.0", "V1.0.0", 1) == 1,
          "registry created with one device");
    check(t->SavePublicKeyXml(join(dir, "devices.xml"), NULL, modulus, "other", "V1.0.1", "V1.0.0", 0) == 1,
          "second device appended");

    /* There is room for 64 bytes where 48 are expected, so a file that is too long gives a wrong
       length instead of being cut to the right one. */
    unsigned char guids[64], one[16];
    check(t->GenerateGuids(join(dir, "guids.bin"), 3) == 3, "3 GUIDs generated");
    check(read_file(join(dir, "guids.bin"), guids, sizeof guids) == 48, "GUID file of 48 bytes");
    check(t->LoadGuids(join(dir, "guids.bin")) == 3, "GUID file loads 3");
    /* Records are 16 bytes long, so index 2 starts at byte 32. On success the call returns the
       caller's own buffer. */
    check(t->GetGuid(one, 2) == one && memcmp(one, guids + 32, 16) == 0, "GUID 2 is the file's third record");
    /* Random GUIDs carry version 4 in the high half of the third field, which lies little-endian. */
    check((guids[7] & 0xF0) == 0x40 && (guids[8] & 0xC0) == 0x80, "GUID in the structure's byte order");
    /* Three GUIDs are loaded, so 2 is the last valid index and 3 the first one refused. */
    check(t->GetGuid(one, 3) == NULL && strcmp(t->GetLastError(), "Offset out of range.") == 0, "GUID 3 out of range");

    check(t->SetGuidConfiguration(1, 250, "lot-7\\guids.bin") == 1, "GUID settings set");
    check(t->SetDeviceConfiguration(1, 12, 3, "AT+KEY=%s") == 1, "device settings set");
    check(t->SaveConfiguration(join(dir, "config.xml")) == 1, "configuration saved");
    /* Clearing the settings between saving and loading ensures that the values read back below
       come from config.xml and not from the calls above. */
    check(t->SetGuidConfiguration(0, 0, "") == 1 && t->SetDeviceConfiguration(0, 0, 0, "") == 1, "settings cleared");
    check(t->LoadConfiguration(join(dir, "config.xml")) == 1, "configuration loaded");
    /* These start at zero, unlike the values expected, so a getter that writes nothing fails its
       check. */
    int32_t generate = 0, number = 0, burn = 0, devices = 0, com = 0;
    char guid_file[256] = {0}, format[256] = {0};
    check(t->GetGuidConfiguration(&generate, &number, guid_file) == 1 && generate == 1 && number == 250 &&
              strcmp(guid_file, "lot-7\\guids.bin") == 0,
          "GUID settings read back");
    check(t->GetDeviceConfiguration(&burn, &devices, &com, format) == 1 && burn == 1 && devices == 12 && com == 3 &&
              strcmp(format, "AT+KEY=%s") == 0,
          "device settings read back");
    /* Kept last, so no check depends on what a failed load does to the settings. */
    check(t->LoadConfiguration(join(dir, "missing.xml")) == 0, "a missing configuration fails");
    return failures == 0 ? 0 : 1;
}

/* Success is the number of bytes sent, and it sets a message too. The port after the given one
   must not exist on the machine, or the second check fails. */
static int burn(const struct Table *t, int port)
{
    static const unsigned char bytes[] = {0x00, 0x0A, 0x0D, 0x11, 0x13, 0xFF};
    check(t->BurnDeviceBySerialPort(port, bytes, (int32_t)sizeof bytes) == (int32_t)sizeof bytes &&
              strcmp(t->GetLastError(), "WriteData success!") == 0,
          "6 bytes burnt");
    check(t->BurnDeviceBySerialPort(port + 1, bytes, 1) == -1 && strcmp(t->GetLastError(), "InitPort fail!") == 0,
          "a port that is not there fails");
    return failures == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    struct Table table;
    /* Status 2 means a wrong command line, as opposed to 1 for failed checks. The count is tested
       before the library is bound, so the usage text appears even where the library cannot be
       loaded. */
    if (argc != 3) {
        fprintf(stderr, "usage: contract_driver run DIR | burn PORT\n");
        return 2;
    }
    bind_table(&table);
    if (strcmp(argv[1], "run") == 0)
        return run(&table, argv[2]);
    if (strcmp(argv[1], "burn") == 0)
        return burn(&table, atoi(argv[2]));
    return 2;
}
