// The authentication registry holds "Basic" without any start-up code run.
#include "http/nyxIdAuthentication.h"
#include "tests/link/link_check.h"

int main() {
  return nyxlink::Run([] {
    nyx::TIdAuthenticationClass cls = nyx::FindAuthScheme("basic");
    LINK_CHECK(bool(cls));
    nyx::TIdAuthentication* auth = cls.Create();
    LINK_CHECK(auth->ClassName() == "TIdBasicAuthentication");
    auth->SetUsername("u");
    LINK_CHECK(auth->Next() == nyx::wnDoRequest);
    LINK_CHECK(auth->Authentication() == "Basic dTo=");
    auth->Free();
  });
}
