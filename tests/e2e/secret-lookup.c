/* Reads one item of the Secret Service the way secret-tool's lookup does:
 * by its attributes service and user, whatever schema wrote it.
 *   secret-lookup SERVICE USER   prints the secret; exit 1 when there is none, 2 on an error. */
#include <libsecret/secret.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: secret-lookup SERVICE USER\n");
    return 2;
  }
  static const SecretSchema any = {
      .name = "org.freedesktop.Secret.Generic",
      .flags = SECRET_SCHEMA_DONT_MATCH_NAME,
      .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  GError *error = NULL;
  gchar *secret = secret_password_lookup_sync(&any, NULL, &error, "service", argv[1], "user", argv[2], NULL);
  if (error != NULL) {
    fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
    return 2;
  }
  if (secret == NULL) return 1;
  fputs(secret, stdout);
  secret_password_free(secret);
  return 0;
}
