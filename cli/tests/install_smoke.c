/* Built against the installed header and library through pkg-config. */
#include <keyloom.h>

#include <stdio.h>
#include <string.h>

/* Exits with 2 for a wrong command line, 1 when a library call misbehaves and 0 after printing
   "ok". */
int main(int argc, char **argv)
{
    char text[KEYLOOM_PUBLIC_KEY_TEXT_SIZE];
    unsigned char blob[KEYLOOM_KEY_BLOB_SIZE];
    if (argc != 2) {
        fprintf(stderr, "usage: install_smoke DIR\n");
        return 2;
    }
    if (!RSA_GeneratePairKey(text, blob) || strlen(text) < 77) {
        fprintf(stderr, "RSA_GeneratePairKey failed\n");
        return 1;
    }
    /* Success is the number of devices written, hence the comparison with 2. */
    if (RSA_BatchGenerateDevices(argv[1], 2, "other", "V1.0.0", "V1.0.0") != 2) {
        fprintf(stderr, "RSA_BatchGenerateDevices failed: %s\n", RSA_GetLastError());
        return 1;
    }
    /* The left side runs first, so the error text is read only after the refused call has set it. */
    if (RSA_BatchGenerateDevices(argv[1], 0, "other", "V1.0.0", "V1.0.0") != -1 ||
        strcmp(RSA_GetLastError(), "Invalid input parameters.") != 0) {
        fprintf(stderr, "a count of 0 was not refused\n");
        return 1;
    }
    puts("ok");
    return 0;
}
