/* Stand-in for libkeyloom.so.1 that has every export but the one kivo imports. */
const char *RSA_GetLastError(void);

const char *RSA_GetLastError(void)
{
    return "";
}
