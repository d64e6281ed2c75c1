// The sign-up form of the setup and of the Away from home card. This module holds its place in
// the front end's files until the form replaces it.

/**
 * @param {(created: boolean) => void} done
 * @returns {HTMLElement | null}
 */
export function signUpForm(done) {
  return null;
}
