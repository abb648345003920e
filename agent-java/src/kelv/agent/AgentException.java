package kelv.agent;

/** A failure whose message is the user's answer, as it is. */
public final class AgentException extends Exception {
  public AgentException(String message) {
    super(message);
  }
}
