// The sign-up form of the setup and of the Away from home card: an e-mail address, then the
// 6-digit code the relay e-mails to it. There is no password.

import { invoke } from "./api.js";
import { h, toast } from "./ui.js";

/** The longest e-mail address the field takes. */
const EMAIL_MAX = 254;
/** The code the relay e-mails has six digits. */
const CODE_MAX = 6;

export const SIGN_UP_PRIVACY =
  "Your email address is all Glimmerbox keeps about you on its relay: no photos and no names. It’s used to send you sign-up codes, and to move this library to a new PC.";

/**
 * The form; both fields are sent as typed, and the relay words its own refusals.
 * @param {(created: boolean) => void} done called once, after a successful sign-up
 * @returns {HTMLElement}
 */
export function signUpForm(done) {
  const email = h("input", {
    attrs: {
      type: "text",
      inputmode: "email",
      autocomplete: "email",
      maxlength: EMAIL_MAX,
      "aria-label": "Email address",
      placeholder: "sam@example.org",
    },
  });
  const send = h("button", { class: "btn", type: "button", text: "Email me a code" });
  const sent = h("p", { class: "small muted signup-sent", hidden: true });
  const code = h("input", {
    attrs: {
      type: "text",
      inputmode: "numeric",
      autocomplete: "one-time-code",
      placeholder: "6-digit code",
      maxlength: CODE_MAX,
      "aria-label": "Code from the email",
    },
  });
  const signUp = h("button", { class: "btn primary", type: "button", text: "Sign up" });
  const codeRow = h("div", { class: "signup-row", hidden: true }, code, signUp);
  let finished = false;

  send.addEventListener("click", async () => {
    send.disabled = true;
    const typed = email.value;
    try {
      await invoke("ask_for_account_code", { email: typed });
      sent.textContent = `We sent a code to ${typed.trim()}. It works for 15 minutes. Not there? Look in the spam folder.`;
      sent.hidden = false;
      codeRow.hidden = false;
      send.textContent = "Send another code";
      code.focus();
    } catch (error) {
      toast(String(error), "error");
    }
    send.disabled = false;
  });

  signUp.addEventListener("click", async () => {
    signUp.disabled = true;
    let created;
    try {
      created = await invoke("sign_up", { email: email.value, code: code.value });
    } catch (error) {
      toast(String(error), "error");
      signUp.disabled = false;
      return;
    }
    signUp.disabled = false;
    if (finished) return;
    finished = true;
    done(created);
  });

  return h("div", { class: "signup-form" }, h("div", { class: "signup-row" }, email, send), sent, codeRow);
}
